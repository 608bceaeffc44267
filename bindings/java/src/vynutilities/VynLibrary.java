package vynutilities;

import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Pointer;
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.ptr.PointerByReference;

/**
 * The C functions of libVynUtilities as JNA declares them (VynUtilities.h and
 * TlvTree.h). {@code unsigned int *} sizes are {@link IntByReference}s holding
 * the unsigned value; {@code uint16_t} identifiers are {@code short}s (values
 * above 0x7fff as their negative twins: {@link Terminals#authorize} takes ints).
 * Strings are NUL-terminated byte arrays, so names that are not UTF-8 pass
 * through unchanged.
 *
 * <p>Loaded by its soname, libVynUtilities.so.1; the system property
 * {@code vynutilities.library} or the environment variable
 * {@code VYNUTILITIES_LIBRARY} names another file (a build tree's).
 */
public interface VynLibrary extends Library {
    String SONAME = "libVynUtilities.so.1";

    VynLibrary INSTANCE = Native.load(libraryName(), VynLibrary.class);

    static String libraryName() {
        String name = System.getProperty("vynutilities.library");
        if (name == null || name.isEmpty()) name = System.getenv("VYNUTILITIES_LIBRARY");
        return name == null || name.isEmpty() ? SONAME : name;
    }

    // terminals
    int getIPDevices(IPDevice devices, IntByReference size, IntByReference count);
    int getUSBDevices(SerialDevice devices, IntByReference size, IntByReference count);
    int getRS232Devices(SerialDevice devices, IntByReference size, IntByReference count);
    int activateIPDevice(IPDevice device);
    int activateUSBDevice(byte[] port);
    int activateRS232Device(byte[] port);
    int getActivatedDevice(byte[] name, int nameSize, IntByReference type);
    int setVynUtilitiesLogPath(byte[] path, int length);
    int addAuthorizedVidPid(short vendor, short product);

    // TLV trees: every node a Pointer to sTLV_TREE_NODE, owned as TlvTree.h says
    Pointer TlvTree_New(int tag);
    Pointer TlvTree_AddChild(Pointer parent, int tag, byte[] data, int length);
    Pointer TlvTree_AddChildInteger(Pointer parent, int tag, int value, int size);
    Pointer TlvTree_AddChildString(Pointer parent, int tag, byte[] string);
    int TlvTree_Graft(Pointer parent, Pointer child);
    void TlvTree_Release(Pointer node);
    int TlvTree_Serialize(Pointer tree, int mode, byte[] buffer, int size);
    int TlvTree_GetSerializationSize(Pointer tree, int mode);
    int TlvTree_Unserialize(PointerByReference tree, int mode, byte[] buffer, int size);
    Pointer TlvTree_Find(Pointer node, int tag, int index);
    Pointer TlvTree_Iterate(Pointer node, Pointer top);
    Pointer TlvTree_GetFirstChild(Pointer node);
    Pointer TlvTree_GetParent(Pointer node);
    Pointer TlvTree_GetNext(Pointer node);
    int TlvTree_GetTag(Pointer node);
    int TlvTree_GetLength(Pointer node);
    Pointer TlvTree_GetData(Pointer node);
    int TlvTree_SetData(Pointer node, byte[] data, int length);
    int TlvTree_SetDataString(Pointer node, byte[] string);
    int TlvTree_SetDataInteger(Pointer node, int value, int size);
    void TlvTree_SetTag(Pointer node, int tag);
    Pointer TlvTree_Copy(Pointer node);
}
