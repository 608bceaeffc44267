import com.sun.jna.Pointer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import vynutilities.IPDevice;
import vynutilities.SerialDevice;
import vynutilities.Terminals;
import vynutilities.Terminals.IpTerminal;
import vynutilities.Terminals.SerialTerminal;
import vynutilities.VynException;
import vynutilities.VynLibrary;

/**
 * The Java binding end to end, run by CTest inside vyn-testbed with
 *   --ip Lobby-1,mac=02:00:5e:00:00:01 --ip Lobby-2
 *   --usb ffe1:0001:ttyACM0,alias=posterm,name=Kiosk-1 --usb fffe:8001:ttyUSB0,name=Kiosk-2
 *   --rs232 ttyS1,name=Till-1 --rs232 ttyS4,name=Till-4
 */
public final class TerminalsTest {
    private static int failures = 0;

    private static void check(boolean ok, String what) {
        if (!ok) {
            System.err.println("FAIL: " + what);
            ++failures;
        }
    }

    private static byte[] b(String s) {
        return s.getBytes(StandardCharsets.UTF_8);
    }

    public static void main(String[] args) throws Exception {
        SandboxGuard.require(true);
        check(new IPDevice().size() == 296, "IPDevice is 296 bytes");
        check(new SerialDevice().size() == 284, "SerialDevice is 284 bytes");
        check(Terminals.activated().isEmpty(), "nothing activated in a fresh sandbox");

        // a room of one record grows until both terminals fit
        Map<String, IpTerminal> ip = new TreeMap<>();
        for (IpTerminal t : Terminals.findIp(1)) ip.put(t.name(), t);
        check(ip.keySet().equals(java.util.Set.of("Lobby-1", "Lobby-2")), "IP terminals " + ip.keySet());
        IpTerminal lobby1 = ip.get("Lobby-1");
        check(lobby1 != null && lobby1.mac().equals("02:00:5e:00:00:01")
                && lobby1.address().equals("198.51.100.10"), "Lobby-1's MAC and address");

        Map<String, SerialTerminal> usb = new TreeMap<>();
        for (SerialTerminal t : Terminals.findUsb()) usb.put(t.port(), t);
        check(usb.keySet().equals(java.util.Set.of("ttyACM0")), "default pairs only: " + usb.keySet());
        Terminals.authorize(0xfffe, 0x8001);  // above 0x7fff: no cast needed
        usb.clear();
        for (SerialTerminal t : Terminals.findUsb()) usb.put(t.port(), t);
        check(usb.keySet().equals(java.util.Set.of("ttyACM0", "ttyUSB0")), "USB " + usb.keySet());
        check(usb.containsKey("ttyACM0") && usb.get("ttyACM0").alias().equals("posterm")
                && usb.get("ttyACM0").name().equals("Kiosk-1"), "Kiosk-1 with its alias");

        Map<String, SerialTerminal> rs = new TreeMap<>();
        for (SerialTerminal t : Terminals.findRs232()) rs.put(t.port(), t);
        check(rs.keySet().equals(java.util.Set.of("/dev/ttyS1", "/dev/ttyS4")), "RS232 " + rs.keySet());

        // activation by record, read back, and marked in the next search
        Terminals.activate(ip.get("Lobby-2"));
        var stored = Terminals.activated();
        check(stored.isPresent() && stored.get().name().equals("Lobby-2")
                && stored.get().type() == Terminals.TYPE_IP, "Lobby-2 stored as IP");
        check(Terminals.findIp().stream().filter(IpTerminal::activated).map(IpTerminal::name)
                .toList().equals(List.of("Lobby-2")), "Lobby-2 marked");
        Terminals.activate(rs.get("/dev/ttyS4"));
        stored = Terminals.activated();
        check(stored.isPresent() && stored.get().name().equals("Till-4")
                && stored.get().type() == Terminals.TYPE_RS232, "Till-4 stored as RS232");
        check(Terminals.findRs232().stream().filter(SerialTerminal::activated)
                .map(SerialTerminal::port).toList().equals(List.of("/dev/ttyS4")), "ttyS4 marked");

        // a failed activation carries its code and leaves the stored terminal
        try {
            Terminals.activate(new SerialTerminal("usb", b("ttyNOWHERE"), b(""), b(""), false));
            check(false, "activating a missing port succeeded");
        } catch (VynException e) {
            check(e.code() == 9 && e.getMessage().contains("cannot be opened")
                    && e.getMessage().contains("another program holds it"), "code 9: " + e);
        }
        check(Terminals.activated().get().name().equals("Till-4"), "Till-4 still stored");
        try {
            Terminals.authorize(0x10000, 1);
            check(false, "a 17-bit vendor was taken");
        } catch (IllegalArgumentException expected) {
        }

        // names as shown: UTF-8 as it is, every byte that is not UTF-8 as \xNN
        Object[][] names = {
            {new byte[] {'L', (byte) 0xe9}, "L\\xe9"},
            {new byte[] {(byte) 0xff, (byte) 0xfe}, "\\xff\\xfe"},
            {new byte[] {'C', (byte) 0xc3}, "C\\xc3"},
            {new byte[] {(byte) 0xed, (byte) 0xa0, (byte) 0x80}, "\\xed\\xa0\\x80"},
            {new byte[] {(byte) 0xc0, (byte) 0xaf}, "\\xc0\\xaf"},
            {new byte[] {(byte) 0xf4, (byte) 0x90, (byte) 0x80, (byte) 0x80}, "\\xf4\\x90\\x80\\x80"},
            {b("Caf\u00e9"), "Caf\u00e9"},
            {b("\u202eevil \ud83d\ude00"), "\u202eevil \ud83d\ude00"},
            {new byte[] {'a', 7, 'b'}, "a\u0007b"},
        };
        var strict = StandardCharsets.UTF_8.newEncoder();
        for (Object[] c : names) {
            String shown = Terminals.display((byte[]) c[0]);
            check(shown.equals(c[1]), "display gave " + shown + " for " + c[1]);
            check(strict.canEncode(shown), shown + " encodes to UTF-8");
            var t = new IpTerminal(b("198.51.100.10"), b(""), (byte[]) c[0], false, 0);
            check(t.name().equals(c[1]), "a record's name is shown the same way");
        }
        // a field no record can carry is refused before the call
        try {
            Terminals.activate(new IpTerminal(b("198.51.100.10"), b(""), new byte[248], false, 0));
            check(false, "a 248-byte name was taken");
        } catch (IllegalArgumentException expected) {
        }
        check(Terminals.activated().get().name().equals("Till-4"), "Till-4 still stored after a refusal");
        // each error says its likely cause
        String[][] causes = {
            {"getIPDevices", "7", "port 65003"},
            {"activateUSBDevice", "9", "another program holds it"},
            {"activateIPDevice", "0", "';', a line break or NUL"},
            {"activateRS232Device", "0", "gave no name"},
            {"getRS232Devices", "4", "the terminal sent nothing"},
        };
        for (String[] c : causes) {
            VynException e = new VynException(c[0], Integer.parseInt(c[1]));
            check(e.meaning().contains(c[2]) && e.getMessage().contains(c[2]), c[0] + " " + c[1] + ": " + e);
        }

        // the TLV functions through the raw interface
        VynLibrary lib = VynLibrary.INSTANCE;
        Pointer root = lib.TlvTree_New(0x10);
        lib.TlvTree_AddChildString(root, 0x20, b("ab\0"));
        int size = lib.TlvTree_GetSerializationSize(root, 0);
        byte[] stream = new byte[size];
        check(lib.TlvTree_Serialize(root, 0, stream, size) == size && size == 28,
                "stream of " + size + " bytes"); // 4 + 9 + 1 + (9 + 3) + 1 + 1
        check(lib.TlvTree_GetLength(lib.TlvTree_Find(root, 0x20, 0)) == 3, "string with its NUL");
        lib.TlvTree_Release(root);

        check(Terminals.setLogPath("/tmp/java-host.log"), "log path taken");
        Terminals.findRs232();
        check(Files.exists(Path.of("/tmp/java-host.log")), "log moved");
        check(!Terminals.setLogPath(null), "default restored");

        if (failures == 0) System.out.println("TerminalsTest: all checks passed");
        System.exit(failures == 0 ? 0 : 1);
    }
}
