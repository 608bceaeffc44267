package vynutilities;

import com.sun.jna.Pointer;
import com.sun.jna.Structure;

/** IPDevice_t: 296 bytes, no padding. */
@Structure.FieldOrder({"AddrIP", "AddrMAC", "Activated", "Name", "UseSsl"})
public class IPDevice extends Structure {
    public byte[] AddrIP = new byte[20];
    public byte[] AddrMAC = new byte[20];
    public int Activated;
    public byte[] Name = new byte[248];
    public int UseSsl;

    public IPDevice() {
        super(ALIGN_NONE);
    }

    public IPDevice(Pointer p) {
        super(p, ALIGN_NONE);
    }
}
