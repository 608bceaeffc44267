package vynutilities;

/** A library call failed: its result code and what the code documents. */
public class VynException extends RuntimeException {
    private static final String[] MEANINGS = {
        "generic failure: no udev context, a null argument, or the terminal answered without a name",
        "success",
        "buffer too small: the terminals did not fit, or the stored name is too long",
        "the port cannot be read",
        "the terminal sent nothing",
        "the activated-terminal file cannot be opened",
        "the activated-terminal file cannot be opened for writing",
        "a UDP socket failed",
        "the library could not obtain memory or another resource",
        "the port cannot be opened (or is not a character device)",
        "the request cannot be written to the port",
    };

    private final String function;
    private final int code;

    public VynException(String function, int code) {
        super(function + ": result " + code + " (" + meaningOf(code) + ")");
        this.function = function;
        this.code = code;
    }

    public static String meaningOf(int code) {
        return code >= 0 && code < MEANINGS.length ? MEANINGS[code] : "unknown result";
    }

    public String function() { return function; }
    public int code() { return code; }
    public String meaning() { return meaningOf(code); }
}
