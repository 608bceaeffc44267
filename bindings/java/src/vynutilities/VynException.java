package vynutilities;

/** A library call failed: its result code and what the code documents. */
public class VynException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private static final String[] MEANINGS = {
        "generic failure: no udev context, a null argument, or the terminal answered without a name",
        "success",
        "buffer too small: the terminals did not fit, or the stored name is too long",
        "the port cannot be read",
        "the terminal sent nothing",
        "the activated-terminal file cannot be opened",
        "the activated-terminal file cannot be opened for writing",
        "the UDP sockets cannot be set up: another IP search, of this program or another, may "
            + "hold port 65003",
        "the library could not obtain memory or another resource",
        "the port cannot be opened: it is missing or no character device, the user may not open "
            + "it (not in its group, usually dialout), or another program holds it (a UUCP lock, "
            + "flock or exclusive mode)",
        "the request cannot be written to the port",
    };

    private final String function;
    private final int code;

    private static final String NO_NAME = "the terminal gave no name, or its name cannot be "
            + "stored (it holds ';', a line break or NUL)";

    /**
     * A failed call.
     *
     * @param function the C function's name
     * @param code its result
     */
    public VynException(String function, int code) {
        super(function + ": result " + code + " (" + meaningOf(function, code) + ")");
        this.function = function;
        this.code = code;
    }

    /**
     * What a result code documents, whatever the function.
     *
     * @param code a result of a terminal function
     * @return its meaning, or "unknown result"
     */
    public static String meaningOf(int code) {
        return code >= 0 && code < MEANINGS.length ? MEANINGS[code] : "unknown result";
    }

    /**
     * The likely cause of one function's result code.
     *
     * @param function the C function's name
     * @param code its result
     * @return the cause, where the function has a likelier one than {@link #meaningOf(int)}
     */
    public static String meaningOf(String function, int code) {
        if (code == 0) {
            switch (function) {
                case "activateIPDevice":
                    return "the name, address or MAC cannot be stored: it holds ';', a "
                            + "line break or NUL";
                case "activateUSBDevice":
                case "activateRS232Device":
                    return NO_NAME;
                case "getUSBDevices":
                    return "no udev context: udev cannot be reached";
                default:
                    break;
            }
        }
        return meaningOf(code);
    }

    /**
     * The function that failed.
     *
     * @return its C name
     */
    public String function() { return function; }

    /**
     * Its result code.
     *
     * @return the code
     */
    public int code() { return code; }

    /**
     * The likely cause of the code for this function.
     *
     * @return the cause
     */
    public String meaning() { return meaningOf(function, code); }
}
