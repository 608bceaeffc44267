import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.List;

/** The same conditions as the C++ tests' guard, checked before the library loads. */
final class SandboxGuard {
    private SandboxGuard() {}

    private static void refuse(String why) {
        System.err.println("refusing to run outside the test sandbox: " + why
                + "\nrun it through ctest, or inside vyn-testbed");
        System.exit(2);
    }

    /** The type of the mount that covers path ("" for none; with exact, a mount on path itself). */
    private static String mountType(String path, boolean exact) throws Exception {
        String type = "";
        int best = -1;
        for (String line : Files.readAllLines(Path.of("/proc/self/mountinfo"))) {
            String[] f = line.split(" ");
            String mp = f[4];
            boolean covers = exact ? path.equals(mp)
                    : path.equals(mp) || path.startsWith(mp.endsWith("/") ? mp : mp + "/");
            if (covers && mp.length() >= best) {
                best = mp.length();
                int dash = List.of(f).indexOf("-");
                type = f[dash + 1];
            }
        }
        return type;
    }

    /** Exits with 2 unless inside the sandbox (and its umockdev testbed, when serial). */
    static void require(boolean serial) throws Exception {
        for (NetworkInterface nif : Collections.list(NetworkInterface.getNetworkInterfaces())) {
            for (InetAddress a : Collections.list(nif.getInetAddresses())) {
                if (!(a instanceof Inet4Address)) continue;
                byte[] b = a.getAddress();
                int x = b[0] & 0xff, y = b[1] & 0xff, z = b[2] & 0xff;
                boolean ok = x == 127 || (x == 198 && y == 51 && z == 100)
                        || (x == 203 && y == 0 && z == 113);
                if (!ok) refuse("interface " + nif.getName() + " has " + a.getHostAddress());
            }
        }
        // vyn-testbed overlays the real home and /tmp; their activated-terminal
        // folder and default log are then tmpfs mounts of their own
        String home = System.getProperty("user.home");
        if (!mountType(home, false).equals("tmpfs")
                && !mountType(home + "/.QuenduroMarquetile", true).equals("tmpfs"))
            refuse(home + " is not a private tmpfs");
        if (!mountType("/tmp", false).equals("tmpfs")
                && !mountType("/tmp/VYNUtilities.txt", true).equals("tmpfs"))
            refuse("/tmp is not a private tmpfs");
        if (!serial) return;
        String preload = System.getenv("LD_PRELOAD");
        if (preload == null || !preload.contains("libumockdev-preload")
                || System.getenv("UMOCKDEV_DIR") == null)
            refuse("no umockdev testbed in front of /dev and /sys");
    }
}
