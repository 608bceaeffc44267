/**
 * @file VynUtilities.h
 * @brief libVynUtilities: find the terminals a host can reach (IP, USB, RS232) and
 * remember the one its user activated.
 *
 * Every function here has C linkage, takes plain arguments and caller-owned
 * buffers, and reports through an int result (see VynResult). Nothing is
 * thrown across this interface.
 *
 * Thread rules (the library takes no lock):
 *  - at most one getUSBDevices at a time, and no addAuthorizedVidPid while
 *    one runs;
 *  - setVynUtilitiesLogPath only while no other call runs;
 *  - only one getIPDevices per host at a time (it binds UDP port 65003);
 *  - everything else may run on any thread.
 */
#ifndef VYN_UTILITIES_H
#define VYN_UTILITIES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define VYN_API __attribute__((visibility("default")))
#else
#define VYN_API
#endif

/**
 * @name Version
 * The version of the library this header belongs to. VYNUTILITIES_VERSION is
 * the one number to compare: MAJOR * 10000 + MINOR * 100 + PATCH (1.0.0 is
 * 10000, 1.2.3 would be 10203), with MINOR and PATCH below 100. For example:
 * @code
 *     #if VYNUTILITIES_VERSION >= 10000
 * @endcode
 */
/** @{ */
/** Raised when the interface breaks. */
#define VYNUTILITIES_VERSION_MAJOR 1
/** Raised when the interface grows. */
#define VYNUTILITIES_VERSION_MINOR 0
/** Raised for fixes alone. */
#define VYNUTILITIES_VERSION_PATCH 0
/** The one number to compare: MAJOR * 10000 + MINOR * 100 + PATCH. */
#define VYNUTILITIES_VERSION                                                 \
    (VYNUTILITIES_VERSION_MAJOR * 10000 + VYNUTILITIES_VERSION_MINOR * 100 + \
     VYNUTILITIES_VERSION_PATCH)
/** @} */

/* inline where the C dialect has it (C99 on, C++, GNU C89); a plain static
   function elsewhere. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define VYN_INLINE inline
#elif defined(__GNUC__)
#define VYN_INLINE __inline__
#else
#define VYN_INLINE
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** One terminal on the IP network: 296 bytes, no padding. */
typedef struct IPDevice_t {
    char AddrIP[20];   /**< dotted-decimal source address of its reply */
    char AddrMAC[20];  /**< "%02x:%02x:%02x:%02x:%02x:%02x", 17 characters */
    int32_t Activated; /**< 1 in the record of the activated terminal */
    char Name[248];    /**< at most 247 characters, NUL-terminated */
    int32_t UseSsl;    /**< stored and handed back by the library, no meaning of its own */
} IPDevice_t;

/** One terminal on a USB or RS232 serial port: 284 bytes, no padding. */
typedef struct SerialDevice_t {
    char Port[16];     /**< USB: node name without "/dev/"; RS232: "/dev/ttySn" */
    int32_t Activated; /**< 1 in the record of the activated terminal */
    char Name[248];    /**< the name the terminal reported, at most 247 characters */
    char Alias[16];    /**< USB: udev symbolic link of the port, "" when none; RS232: "" */
} SerialDevice_t;

/* The layouts are part of the interface: the searches report sizes in bytes. */
#if defined(__cplusplus)
#define VYN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VYN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C89 and C99: an array of negative size stops the build instead. */
#define VYN_STATIC_ASSERT_JOIN(a, b) a##b
#define VYN_STATIC_ASSERT_NAME(line) VYN_STATIC_ASSERT_JOIN(vyn_layout_check_, line)
#define VYN_STATIC_ASSERT(cond, msg) typedef char VYN_STATIC_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif
VYN_STATIC_ASSERT(sizeof(IPDevice_t) == 296, "IPDevice_t is 296 bytes");
VYN_STATIC_ASSERT(offsetof(IPDevice_t, AddrIP) == 0, "IPDevice_t.AddrIP");
VYN_STATIC_ASSERT(offsetof(IPDevice_t, AddrMAC) == 20, "IPDevice_t.AddrMAC");
VYN_STATIC_ASSERT(offsetof(IPDevice_t, Activated) == 40, "IPDevice_t.Activated");
VYN_STATIC_ASSERT(offsetof(IPDevice_t, Name) == 44, "IPDevice_t.Name");
VYN_STATIC_ASSERT(offsetof(IPDevice_t, UseSsl) == 292, "IPDevice_t.UseSsl");
VYN_STATIC_ASSERT(sizeof(SerialDevice_t) == 284, "SerialDevice_t is 284 bytes");
VYN_STATIC_ASSERT(offsetof(SerialDevice_t, Port) == 0, "SerialDevice_t.Port");
VYN_STATIC_ASSERT(offsetof(SerialDevice_t, Activated) == 16, "SerialDevice_t.Activated");
VYN_STATIC_ASSERT(offsetof(SerialDevice_t, Name) == 20, "SerialDevice_t.Name");
VYN_STATIC_ASSERT(offsetof(SerialDevice_t, Alias) == 268, "SerialDevice_t.Alias");

/** Terminal type codes stored in the activated-terminal file. 1 is not used. */
enum VynTerminalType {
    VYN_TYPE_USB = 0,   /**< a USB serial terminal (getUSBDevices) */
    VYN_TYPE_RS232 = 2, /**< an RS232 terminal on /dev/ttyS0 to /dev/ttyS31 */
    VYN_TYPE_IP = 3     /**< an IP terminal (getIPDevices) */
};

/** Result codes of the terminal functions; the numbering is shared. */
enum VynResult {
    /** getUSBDevices: no udev context; getActivatedDevice: a null argument;
       activateIPDevice: a null device; serial activation: the terminal
       answered without a name, or a null port; activation: a name, address
       or port holding ";" or a line break, which the file cannot read back
       (nothing stored) */
    VYN_ERR_GENERIC = 0,
    VYN_OK = 1,                   /**< success */
    VYN_ERR_BUFFER_TOO_SMALL = 2, /**< searches: array too small (serial searches: or null),
                                     *size holds the bytes needed; getActivatedDevice:
                                     the stored name does not fit */
    VYN_ERR_READ_PORT = 3,        /**< serial activation: the port cannot be read */
    VYN_ERR_NOTHING_RECEIVED = 4, /**< serial activation: the terminal sent nothing */
    VYN_ERR_READ_FILE = 5,        /**< getActivatedDevice: the file cannot be opened */
    VYN_ERR_WRITE_FILE = 6,       /**< activation: the file cannot be opened for writing */
    VYN_ERR_SOCKET = 7,           /**< getIPDevices: *size was 0, or a UDP socket failed */
    VYN_ERR_RESOURCES = 8,        /**< the library could not obtain memory or another
                                     resource it needed; size, count and buffers are
                                     left as they were */
    VYN_ERR_OPEN_PORT = 9,        /**< serial activation: the port cannot be opened
                                     (or is not a character device, or leaves /dev),
                                     or another program holds it (UUCP lock file,
                                     flock, exclusive mode): nothing was written */
    VYN_ERR_WRITE_PORT = 10       /**< serial activation: the request cannot be written */
};

/**
 * A short English text for a result code of the terminal functions, for a
 * host's own messages and logs: a static string, never null;
 * "unknown result code" for a number outside VynResult. Defined here, so it
 * adds nothing to the library's exports.
 */
static VYN_INLINE const char *vynResultText(int code) {
    switch (code) {
        case VYN_ERR_GENERIC:
            return "no udev context, a null argument, or a terminal that answered without a name";
        case VYN_OK:
            return "success";
        case VYN_ERR_BUFFER_TOO_SMALL:
            return "the caller's buffer is too small (or null)";
        case VYN_ERR_READ_PORT:
            return "the serial port cannot be read";
        case VYN_ERR_NOTHING_RECEIVED:
            return "the terminal sent nothing";
        case VYN_ERR_READ_FILE:
            return "the activated-terminal file cannot be opened for reading";
        case VYN_ERR_WRITE_FILE:
            return "the activated-terminal file cannot be opened for writing";
        case VYN_ERR_SOCKET:
            return "*size was 0, or the UDP sockets cannot be set up (is port 65003 in use?)";
        case VYN_ERR_RESOURCES:
            return "the library could not obtain memory or another resource";
        case VYN_ERR_OPEN_PORT:
            return "the serial port cannot be opened, or another program holds it";
        case VYN_ERR_WRITE_PORT:
            return "the request cannot be written to the serial port";
        default:
            return "unknown result code";
    }
}

/**
 * @name Searches
 * Buffer contract: *size is the array's size in bytes, count
 * receives the number of records written. On 1 the records fill the array from
 * its start and *size keeps its value. On 2 no record is written and *size
 * holds found x record size (USB and RS232 also store the number found in
 * *count; IP leaves *count alone). size and count must not be null.
 * @{
 */
/** The IP terminals that answer a UDP broadcast on every local IPv4 network. */
VYN_API int getIPDevices(IPDevice_t *devices, unsigned int *size, int *count);
/** The USB terminals: tty devices of an authorized vendor and product pair. */
VYN_API int getUSBDevices(SerialDevice_t *devices, unsigned int *size, int *count);
/** The RS232 terminals on /dev/ttyS0 to /dev/ttyS31. */
VYN_API int getRS232Devices(SerialDevice_t *devices, unsigned int *size, int *count);
/** @} */

/**
 * @name Activation
 * Records the terminal in ~/.QuenduroMarquetile/MarquetileLinux.txt.
 * @{
 */
/** Activates the IP terminal of a record a search gave. */
VYN_API int activateIPDevice(const IPDevice_t *device);
/** Activates the USB terminal on port, named as "ttyACM0" or "/dev/ttyACM0". */
VYN_API int activateUSBDevice(const char *port); /* "ttyACM0" or "/dev/ttyACM0" */
/** Activates the RS232 terminal on port, named as "ttyS3" or "/dev/ttyS3". */
VYN_API int activateRS232Device(const char *port); /* "ttyS3" or "/dev/ttyS3" */
/** @} */

/** The stored terminal's name and type code (a VynTerminalType). */
VYN_API int getActivatedDevice(char *name, unsigned int nameSize, int *type);

/** Moves the log: 1 when path was taken, 0 when the default path was restored.
 * The log opened at load is chosen by the environment variable VYN_LOG_FILE:
 * unset, /tmp/VYNUtilities.txt; a path of 1..255 characters, that file (no log
 * if it cannot be opened); empty or longer, no log. */
VYN_API int setVynUtilitiesLogPath(const char *path, int length);

/** Authorizes a USB vendor/product pair for getUSBDevices; always 1. */
VYN_API int addAuthorizedVidPid(uint16_t vendor, uint16_t product);

/** The open log (null while none is open). */
VYN_API extern FILE *g_fLogFile;
/** The path of the log, NUL-terminated (the default path unless one was set). */
VYN_API extern char g_fLogPath[256];

#ifdef __cplusplus
} /* extern "C" */

/** Load hook (runs by itself when the library is loaded): opens the log, sets up
 * the default USB pairs. C++ linkage. */
VYN_API void my_load();
/** Unload hook (runs by itself when the library is unloaded): closes the log,
 * frees the USB pairs. C++ linkage. */
VYN_API void my_unload();
#endif

#endif /* VYN_UTILITIES_H */
