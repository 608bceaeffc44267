// Host.java: a host in Java. It lists every terminal it can reach (IP, USB,
// RS232), activates the first RS232 terminal and reads the activation back.
//
//   javac -cp /usr/share/java/vynutilities.jar Host.java
//   vyn-testbed --ip Lobby-1 --usb ffe1:0001:ttyACM0,alias=posterm,name=Kiosk-1 \
//               --rs232 ttyS1,name=Till-1 -- java -cp /usr/share/java/vynutilities.jar:. Host
import java.util.List;
import vynutilities.Terminals;
import vynutilities.Terminals.SerialTerminal;
import vynutilities.VynException;

public final class Host {
    public static void main(String[] args) {
        try {
            // the room grows by itself: 32 records, doubled up to 4096
            for (Terminals.IpTerminal t : Terminals.findIp())
                System.out.println("ip     " + t.name() + "  " + t.address() + "  " + t.mac()
                        + (t.activated() ? "  *" : ""));
            for (SerialTerminal t : Terminals.findUsb())
                System.out.println("usb    " + t.name() + "  " + t.port()
                        + (t.alias().isEmpty() ? "" : "  alias " + t.alias())
                        + (t.activated() ? "  *" : ""));
            List<SerialTerminal> rs232 = Terminals.findRs232();
            for (SerialTerminal t : rs232)
                System.out.println("rs232  " + t.name() + "  " + t.port() + (t.activated() ? "  *" : ""));
            if (!rs232.isEmpty()) Terminals.activate(rs232.get(0));
            System.out.println(Terminals.activated()
                    .map(a -> "activated: " + a.name() + " (type " + a.type() + ")")
                    .orElse("activated: none"));
        } catch (VynException e) {
            System.err.println("host: " + e.getMessage());
            System.exit(1);
        }
    }
}
