package vynutilities;

import java.util.Map;

/** A TLV function returned a negative code: the code and what it documents. */
public class TlvException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private static final Map<Integer, String> MEANINGS = Map.of(
            -1, "not one of the parent's children",
            -1000, "unknown mode, or a stream header other than 00 01 00",
            -1001, "buffer too small, or a stream longer than INT_MAX bytes",
            -1002, "null output pointer",
            -1003, "truncated or malformed stream",
            -1004, "memory could not be allocated",
            -1005, "integer size above 4, or an empty input",
            -1006, "graft of a node that has a parent, or of a tree into itself");

    /** The function that failed. */
    private final String function;
    /** Its result. */
    private final int code;

    /**
     * A failure of one TLV function.
     *
     * @param function the function's C name
     * @param code the negative code it returned
     */
    public TlvException(String function, int code) {
        super(function + ": " + code + " (" + meaningOf(code) + ")");
        this.function = function;
        this.code = code;
    }

    /**
     * What a TLV result code documents.
     *
     * @param code a result of a TlvTree_* function
     * @return its meaning, or "unknown result"
     */
    public static String meaningOf(int code) {
        return MEANINGS.getOrDefault(code, "unknown result");
    }

    /**
     * The function that failed.
     *
     * @return its C name
     */
    public String function() {
        return function;
    }

    /**
     * The code it returned.
     *
     * @return a negative code
     */
    public int code() {
        return code;
    }

    /**
     * What the code documents.
     *
     * @return the meaning of {@link #code()}
     */
    public String meaning() {
        return meaningOf(code);
    }
}
