package vynutilities;

import com.sun.jna.Pointer;
import com.sun.jna.Structure;

/** SerialDevice_t: 284 bytes, no padding. */
@Structure.FieldOrder({"Port", "Activated", "Name", "Alias"})
public class SerialDevice extends Structure {
    public byte[] Port = new byte[16];
    public int Activated;
    public byte[] Name = new byte[248];
    public byte[] Alias = new byte[16];

    public SerialDevice() {
        super(ALIGN_NONE);
    }

    public SerialDevice(Pointer p) {
        super(p, ALIGN_NONE);
    }
}
