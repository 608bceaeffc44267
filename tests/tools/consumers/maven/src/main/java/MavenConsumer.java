import com.sun.jna.Library;
import vynutilities.TlvTree;
import vynutilities.VynLibrary;

/** Builds a TLV tree through the binding; the JNA type below needs JNA at compile time. */
public final class MavenConsumer {
    public static void main(String[] args) {
        Library lib = VynLibrary.INSTANCE;
        try (TlvTree tree = new TlvTree(0x1f01)) {
            tree.addString(0x1f02, "x");
            byte[] stream = tree.toBytes();
            TlvTree back = TlvTree.fromBytes(stream);
            if (back == null || !java.util.Arrays.equals(back.toBytes(), stream)) {
                System.err.println("maven consumer: the TLV stream did not read back");
                System.exit(1);
            }
            back.release();
        }
        System.out.println("maven consumer: ok (" + lib.getClass().getInterfaces()[0].getName() + ")");
    }
}
