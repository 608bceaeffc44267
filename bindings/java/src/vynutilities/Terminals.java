package vynutilities;

import com.sun.jna.ptr.IntByReference;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CoderResult;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Optional;

/**
 * Finding, activating and reading back terminals, with the retries the
 * buffer contract asks for. Records keep the raw bytes of their text fields:
 * activation passes back exactly the bytes the search returned.
 */
public final class Terminals {
    public static final int OK = 1;
    public static final int BUFFER_TOO_SMALL = 2;
    public static final int READ_FILE = 5;
    public static final int TYPE_USB = 0;
    public static final int TYPE_RS232 = 2;
    public static final int TYPE_IP = 3;

    /** The IP search's first room in records and its last. */
    public static final int IP_FIRST_ROOM = 32;
    public static final int IP_MAX_ROOM = 4096;
    /** Pause between two IP calls, for answers to the first to die out. */
    public static final long IP_RETRY_PAUSE_MS = 20;
    static final int SERIAL_ATTEMPTS = 5;

    private static final Object IP_LOCK = new Object();
    private static final Object USB_LOCK = new Object();
    private static final Object RS232_LOCK = new Object();

    private Terminals() {}

    /**
     * The text shown for bytes a terminal sent: UTF-8 as it is, each byte
     * that is not UTF-8 as {@code \\xNN}, so that the text encodes back to
     * UTF-8 under any encoder, strict ones included. The exact bytes stay in
     * the records' raw fields, which activation passes back.
     *
     * @param raw the bytes of a text field
     * @return the text to show
     */
    public static String display(byte[] raw) {
        CharsetDecoder decoder = StandardCharsets.UTF_8.newDecoder()
                .onMalformedInput(CodingErrorAction.REPORT)
                .onUnmappableCharacter(CodingErrorAction.REPORT);
        ByteBuffer in = ByteBuffer.wrap(raw);
        CharBuffer out = CharBuffer.allocate(raw.length * 4 + 4);
        while (true) {
            CoderResult r = decoder.decode(in, out, true);
            if (r.isUnderflow()) break;
            for (int i = 0; i < r.length(); ++i)
                out.put(String.format("\\x%02x", in.get() & 0xff));
        }
        decoder.flush(out);
        return out.flip().toString();
    }

    static byte[] field(byte[] fixed) {
        int n = 0;
        while (n < fixed.length && fixed[n] != 0) ++n;
        return Arrays.copyOf(fixed, n);
    }

    static byte[] cString(byte[] raw) {
        return Arrays.copyOf(raw, raw.length + 1);
    }

    /** One terminal of the IP search. */
    public record IpTerminal(byte[] rawAddress, byte[] rawMac, byte[] rawName, boolean activated,
                             int useSsl) {
        public String address() { return display(rawAddress); }
        public String mac() { return display(rawMac); }
        public String name() { return display(rawName); }
    }

    /** One terminal of a serial search; transport "usb" or "rs232". */
    public record SerialTerminal(String transport, byte[] rawPort, byte[] rawName, byte[] rawAlias,
                                 boolean activated) {
        public String port() { return display(rawPort); }
        public String name() { return display(rawName); }
        public String alias() { return display(rawAlias); }
    }

    /** The stored terminal. */
    public record Activated(byte[] rawName, int type) {
        public String name() { return display(rawName); }
    }

    /** Terminals on every IPv4 broadcast network; the room doubles on result 2. */
    public static List<IpTerminal> findIp(int room) {
        if (room < 1) throw new IllegalArgumentException("room must be at least 1 record");
        VynLibrary lib = VynLibrary.INSTANCE;
        synchronized (IP_LOCK) {
            while (true) {
                IPDevice[] devices = (IPDevice[]) new IPDevice().toArray(room);
                IntByReference size = new IntByReference(room * devices[0].size());
                IntByReference count = new IntByReference(0);
                int rc = lib.getIPDevices(devices[0], size, count);
                if (rc == OK) {
                    List<IpTerminal> found = new ArrayList<>();
                    for (int i = 0; i < count.getValue(); ++i) {
                        IPDevice d = devices[i];
                        d.read();
                        found.add(new IpTerminal(field(d.AddrIP), field(d.AddrMAC), field(d.Name),
                                                 d.Activated == 1, d.UseSsl));
                    }
                    return found;
                }
                if (rc != BUFFER_TOO_SMALL || room >= IP_MAX_ROOM)
                    throw new VynException("getIPDevices", rc);
                // the reported size is a lower bound: late answers are not in it
                long needed = Integer.toUnsignedLong(size.getValue()) / devices[0].size();
                int grown = room * 2;
                while (grown < needed && grown < IP_MAX_ROOM) grown *= 2;
                room = Math.min(grown, IP_MAX_ROOM);
                try {
                    Thread.sleep(IP_RETRY_PAUSE_MS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new VynException("getIPDevices", rc);
                }
            }
        }
    }

    public static List<IpTerminal> findIp() { return findIp(IP_FIRST_ROOM); }

    private interface SerialSearch {
        int call(SerialDevice devices, IntByReference size, IntByReference count);
    }

    private static List<SerialTerminal> findSerial(String function, String transport,
                                                   SerialSearch search, Object lock) {
        synchronized (lock) {
            IntByReference size = new IntByReference(0);
            IntByReference count = new IntByReference(0);
            int rc = search.call(null, size, count);
            for (int attempt = 0; attempt < SERIAL_ATTEMPTS; ++attempt) {
                if (rc != OK && rc != BUFFER_TOO_SMALL) throw new VynException(function, rc);
                int records = Math.max(1, size.getValue() / 284);
                SerialDevice[] devices = (SerialDevice[]) new SerialDevice().toArray(records);
                size.setValue(records * devices[0].size());
                rc = search.call(devices[0], size, count);
                if (rc == OK) {
                    List<SerialTerminal> found = new ArrayList<>();
                    for (int i = 0; i < count.getValue(); ++i) {
                        SerialDevice d = devices[i];
                        d.read();
                        found.add(new SerialTerminal(transport, field(d.Port), field(d.Name),
                                                     field(d.Alias), d.Activated == 1));
                    }
                    return found;
                }
            }
            throw new VynException(function, rc);
        }
    }

    /** Terminals on USB serial ports of authorized pairs. */
    public static List<SerialTerminal> findUsb() {
        return findSerial("getUSBDevices", "usb", VynLibrary.INSTANCE::getUSBDevices, USB_LOCK);
    }

    /** Terminals on /dev/ttyS0 .. /dev/ttyS31. */
    public static List<SerialTerminal> findRs232() {
        return findSerial("getRS232Devices", "rs232", VynLibrary.INSTANCE::getRS232Devices,
                          RS232_LOCK);
    }

    public static void activate(IpTerminal t) {
        IPDevice d = new IPDevice();
        System.arraycopy(cText(t.rawAddress(), 19, "AddrIP"), 0, d.AddrIP, 0, t.rawAddress().length);
        System.arraycopy(cText(t.rawMac(), 19, "AddrMAC"), 0, d.AddrMAC, 0, t.rawMac().length);
        System.arraycopy(cText(t.rawName(), 247, "Name"), 0, d.Name, 0, t.rawName().length);
        d.UseSsl = t.useSsl();
        check("activateIPDevice", VynLibrary.INSTANCE.activateIPDevice(d));
    }

    public static void activate(SerialTerminal t) {
        byte[] port = cText(t.rawPort(), 255, "port");
        if ("rs232".equals(t.transport())) {
            byte[] dev = "/dev/".getBytes(StandardCharsets.US_ASCII);
            // RS232 records carry the full path; activation takes the name alone
            if (port.length > dev.length && Arrays.equals(Arrays.copyOf(port, dev.length), dev))
                port = Arrays.copyOfRange(port, dev.length, port.length);
            check("activateRS232Device", VynLibrary.INSTANCE.activateRS232Device(cString(port)));
        } else if ("usb".equals(t.transport())) {
            check("activateUSBDevice", VynLibrary.INSTANCE.activateUSBDevice(cString(port)));
        } else {
            throw new IllegalArgumentException("unknown transport " + t.transport());
        }
    }

    /** The stored terminal, or empty when nothing was activated yet (result 5). */
    public static Optional<Activated> activated() {
        for (int room = 256; ; room *= 4) {
            byte[] name = new byte[room];
            IntByReference type = new IntByReference(-1);
            int rc = VynLibrary.INSTANCE.getActivatedDevice(name, room, type);
            if (rc == OK) return Optional.of(new Activated(field(name), type.getValue()));
            if (rc == READ_FILE) return Optional.empty();
            if (rc != BUFFER_TOO_SMALL || room >= 1 << 20)
                throw new VynException("getActivatedDevice", rc);
        }
    }

    /** Authorizes a USB pair for findUsb; 0 .. 0xffff each. */
    public static void authorize(int vendor, int product) {
        if (vendor < 0 || vendor > 0xffff || product < 0 || product > 0xffff)
            throw new IllegalArgumentException("USB identifiers are 16 bits");
        synchronized (USB_LOCK) {
            VynLibrary.INSTANCE.addAuthorizedVidPid((short) vendor, (short) product);
        }
    }

    /** Moves the log; null restores the default. True when the path was taken. */
    public static boolean setLogPath(String path) {
        byte[] raw = path == null ? null : path.getBytes(StandardCharsets.UTF_8);
        if (raw != null && (raw.length < 1 || raw.length > 255))
            throw new IllegalArgumentException("a log path has 1 to 255 bytes");
        synchronized (IP_LOCK) {
            synchronized (USB_LOCK) {
                synchronized (RS232_LOCK) {
                    return VynLibrary.INSTANCE.setVynUtilitiesLogPath(
                                   raw == null ? null : cString(raw), raw == null ? 0 : raw.length)
                        == 1;
                }
            }
        }
    }

    // The C side reads up to the first NUL, so such a text would pass for
    // another one; and a record's field holds only so many bytes.
    private static byte[] cText(byte[] raw, int most, String what) {
        for (byte b : raw)
            if (b == 0) throw new IllegalArgumentException(what + " holds a NUL: no C text can carry it");
        if (raw.length > most)
            throw new IllegalArgumentException(what + " has " + raw.length + " bytes; the record holds " + most);
        return raw;
    }

    private static void check(String function, int rc) {
        if (rc != OK) throw new VynException(function, rc);
    }
}
