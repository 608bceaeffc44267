package vynutilities;

import com.sun.jna.Pointer;
import com.sun.jna.ptr.PointerByReference;
import java.lang.ref.Cleaner;
import java.util.Arrays;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.Function;

/**
 * One node of a TLV tree over the library's TlvTree_* functions.
 *
 * <p>The object made for a root (by {@link #TlvTree(int)}, {@link #fromBytes} or
 * {@link #copy}) owns the tree: it is released by {@link #release()} (or
 * {@link #close()}), or once no object of any of its nodes is reachable any
 * more. Grafting a root into another tree hands it over: from then on the new
 * parent's tree owns it, and it is released with that tree, never on its own.
 *
 * <p>Safe from any thread: a tree has one lock, held for the whole of each
 * operation's native calls, and a graft joins the two trees' locks into one.
 * {@link #release()} waits for an operation running on the tree; every
 * operation after it throws {@link IllegalStateException}.
 */
public final class TlvTree implements AutoCloseable {
    private static final Cleaner CLEANER = Cleaner.create();

    private static final AtomicLong LOCKS = new AtomicLong();

    /** The lock of one tree; after a graft it forwards to its host's. */
    private static final class TreeLock {
        final long order = LOCKS.incrementAndGet(); // the order two locks are taken in
        final ReentrantLock mutex = new ReentrantLock();
        volatile TreeLock forward;
        boolean released; // guarded by mutex

        TreeLock current() {
            TreeLock lock = this;
            for (TreeLock next = lock.forward; next != null; next = lock.forward) lock = next;
            return lock;
        }

        /** Holds the tree's current lock (a lock forwarded while waiting is let go). */
        TreeLock hold() {
            while (true) {
                TreeLock lock = current();
                lock.mutex.lock();
                if (lock.forward == null) return lock;
                lock.mutex.unlock();
            }
        }
    }

    /** Frees a tree whose objects are all gone; holds no reference to them. */
    private static final class Releaser implements Runnable {
        private final Pointer root;
        private final TreeLock tree;
        private boolean handedOver; // guarded by the tree's lock: grafted, another tree frees it

        Releaser(Pointer root, TreeLock tree) {
            this.root = root;
            this.tree = tree;
        }

        @Override
        public void run() {
            TreeLock lock = tree.hold();
            try {
                if (!lock.released && !handedOver) {
                    lock.released = true;
                    VynLibrary.INSTANCE.TlvTree_Release(root);
                }
            } finally {
                lock.mutex.unlock();
            }
        }
    }

    /** The owner of one tree's memory, shared by the objects of its nodes. */
    private static final class Owner {
        final Pointer root;
        final TreeLock lock = new TreeLock();
        volatile Owner host; // the tree this one was grafted into
        final Releaser releaser;

        Owner(Pointer root) {
            this.root = root;
            this.releaser = new Releaser(root, lock);
            CLEANER.register(this, releaser);
        }
    }

    private final Pointer node;
    private final Owner owner;

    /**
     * A new tree: one root node without data.
     *
     * @param tag the root's tag
     * @throws OutOfMemoryError when the library cannot allocate the node
     */
    public TlvTree(int tag) {
        Pointer root = VynLibrary.INSTANCE.TlvTree_New(tag);
        if (root == null) throw new OutOfMemoryError("TlvTree_New");
        this.node = root;
        this.owner = new Owner(root);
    }

    private TlvTree(Pointer node, Owner owner) {
        this.node = node;
        this.owner = owner;
    }

    private static TlvTree own(Pointer root, String function) {
        if (root == null) throw new OutOfMemoryError(function);
        return new TlvTree(root, new Owner(root));
    }

    private TlvTree view(Pointer p) {
        return p == null ? null : new TlvTree(p, owner);
    }

    /** Holds this node's tree for one operation; throws once it was released. */
    private TreeLock hold() {
        TreeLock lock = owner.lock.hold();
        if (lock.released) {
            lock.mutex.unlock();
            throw new IllegalStateException("the tree of this node was released");
        }
        return lock;
    }

    /** Runs one operation with this node's tree held for all of its native calls. */
    private <T> T locked(Function<Pointer, T> operation) {
        TreeLock lock = hold();
        try {
            return operation.apply(node);
        } finally {
            lock.mutex.unlock();
        }
    }

    // building

    /**
     * Appends a child with a copy of the data.
     *
     * @param tag the child's tag
     * @param data its data (null or empty: none)
     * @return the new child
     */
    public TlvTree addChild(int tag, byte[] data) {
        byte[] raw = data == null ? new byte[0] : data;
        byte[] copied = raw.length == 0 ? null : raw;
        return locked(n -> added(VynLibrary.INSTANCE.TlvTree_AddChild(n, tag, copied, raw.length),
                                 "TlvTree_AddChild", raw.length > 0));
    }

    /**
     * Appends a child holding the low-order bytes of an integer, least significant first.
     *
     * @param tag the child's tag
     * @param value the integer
     * @param size how many bytes, 0 to 4
     * @return the new child
     */
    public TlvTree addInteger(int tag, int value, int size) {
        if (size < 0 || size > 4) throw new IllegalArgumentException("an integer takes 0 to 4 bytes");
        return locked(n -> added(VynLibrary.INSTANCE.TlvTree_AddChildInteger(n, tag, value, size),
                                 "TlvTree_AddChildInteger", size > 0));
    }

    /**
     * Appends a child holding the UTF-8 bytes of a text and a terminating NUL.
     *
     * @param tag the child's tag
     * @param text the text, without NUL
     * @return the new child
     */
    public TlvTree addString(int tag, String text) {
        byte[] raw = text.getBytes(StandardCharsets.UTF_8);
        for (byte b : raw)
            if (b == 0) throw new IllegalArgumentException("a TLV string holds no NUL");
        byte[] c = Terminals.cString(raw);
        return locked(n -> added(VynLibrary.INSTANCE.TlvTree_AddChildString(n, tag, c),
                                 "TlvTree_AddChildString", true));
    }

    // called with the tree held
    private TlvTree added(Pointer child, String function, boolean hasData) {
        if (child == null) throw new OutOfMemoryError(function);
        if (hasData && VynLibrary.INSTANCE.TlvTree_GetLength(child) == 0) {
            // linked in without its data: do not leave it half made
            VynLibrary.INSTANCE.TlvTree_Release(child);
            throw new OutOfMemoryError(function);
        }
        return view(child);
    }

    /**
     * Appends the tree {@code child} (a root) as the last child; this tree owns it then.
     *
     * @param child the root of a tree of its own
     * @throws IllegalArgumentException when child is not such a root
     * @throws IllegalStateException when either tree was released
     * @throws TlvException -1006 for a graft of a tree into itself
     */
    public void graft(TlvTree child) {
        TreeLock[] held = holdBoth(owner.lock, child.owner.lock);
        try {
            if (held[0].released || held[1].released)
                throw new IllegalStateException("the tree of this node was released");
            if (child.owner.host != null || VynLibrary.INSTANCE.TlvTree_GetParent(child.node) != null)
                throw new IllegalArgumentException("only a tree of its own can be grafted");
            int rc = VynLibrary.INSTANCE.TlvTree_Graft(node, child.node);
            if (rc != 0) throw new TlvException("TlvTree_Graft", rc);
            child.owner.host = owner;
            child.owner.releaser.handedOver = true;
            if (held[1] != held[0]) held[1].forward = held[0]; // one tree, one lock
        } finally {
            held[0].mutex.unlock();
            if (held[1] != held[0]) held[1].mutex.unlock();
        }
    }

    // Both trees' current locks, in a fixed order so that two grafts in
    // opposite directions cannot deadlock.
    private static TreeLock[] holdBoth(TreeLock a, TreeLock b) {
        while (true) {
            TreeLock x = a.current(), y = b.current();
            TreeLock first = x.order <= y.order ? x : y, second = first == x ? y : x;
            first.mutex.lock();
            if (second != first) second.mutex.lock();
            if (x.forward == null && y.forward == null) return new TreeLock[] {x, y};
            if (second != first) second.mutex.unlock();
            first.mutex.unlock();
        }
    }

    /**
     * Frees the whole tree now (only on the tree's root), once an operation
     * running on it has returned. Twice is harmless.
     *
     * @throws IllegalArgumentException on a node that is not a root, or on a
     *     tree grafted into another
     */
    public void release() {
        release(true);
    }

    /** Releases the tree when this is the root it owns; does nothing otherwise. */
    @Override
    public void close() {
        release(false);
    }

    private void release(boolean strict) {
        TreeLock lock = owner.lock.hold();
        try {
            if (owner.host != null) {
                if (strict)
                    throw new IllegalArgumentException(
                            "this tree was grafted into another one, which owns it");
                return;
            }
            if (lock.released) return;
            if (!owner.root.equals(node)) {
                if (strict) throw new IllegalArgumentException("release the tree's root");
                return;
            }
            lock.released = true;
            VynLibrary.INSTANCE.TlvTree_Release(node);
        } finally {
            lock.mutex.unlock();
        }
    }

    // reading

    /**
     * The node's tag.
     *
     * @return the tag
     */
    public int tag() {
        return locked(n -> VynLibrary.INSTANCE.TlvTree_GetTag(n));
    }

    /**
     * Changes the node's tag.
     *
     * @param tag the new tag
     */
    public void setTag(int tag) {
        locked(n -> {
            VynLibrary.INSTANCE.TlvTree_SetTag(n, tag);
            return null;
        });
    }

    /**
     * The length of the node's data.
     *
     * @return the length in bytes
     */
    public int length() {
        return locked(n -> VynLibrary.INSTANCE.TlvTree_GetLength(n));
    }

    /**
     * A copy of the node's data.
     *
     * @return the data, empty when it has none
     */
    public byte[] data() {
        return locked(n -> {
            Pointer p = VynLibrary.INSTANCE.TlvTree_GetData(n);
            int length = VynLibrary.INSTANCE.TlvTree_GetLength(n);
            return p == null || length == 0 ? new byte[0] : p.getByteArray(0, length);
        });
    }

    /**
     * Replaces the node's data with a copy.
     *
     * @param data the new data (null or empty: none)
     */
    public void setData(byte[] data) {
        byte[] raw = data == null ? new byte[0] : data;
        int rc = locked(n -> VynLibrary.INSTANCE.TlvTree_SetData(n, raw.length == 0 ? null : raw, raw.length));
        if (rc != 0) throw new TlvException("TlvTree_SetData", rc);
    }

    /**
     * Replaces the node's data with the low-order bytes of an integer.
     *
     * @param value the integer
     * @param size how many bytes, 0 to 4
     */
    public void setInteger(int value, int size) {
        int rc = locked(n -> VynLibrary.INSTANCE.TlvTree_SetDataInteger(n, value, size));
        if (rc != 0) throw new TlvException("TlvTree_SetDataInteger", rc);
    }

    /**
     * The data read as an unsigned integer, least significant byte first.
     *
     * @return the value of up to the first 8 bytes
     */
    public long integer() {
        byte[] d = data();
        long v = 0;
        for (int i = Math.min(d.length, 8) - 1; i >= 0; --i) v = (v << 8) | (d[i] & 0xff);
        return v;
    }

    /**
     * The node's parent.
     *
     * @return the parent, or null for a root
     */
    public TlvTree parent() {
        return locked(n -> view(VynLibrary.INSTANCE.TlvTree_GetParent(n)));
    }

    /**
     * The node's first child.
     *
     * @return the child, or null
     */
    public TlvTree firstChild() {
        return locked(n -> view(VynLibrary.INSTANCE.TlvTree_GetFirstChild(n)));
    }

    /**
     * The node's next sibling.
     *
     * @return the sibling, or null
     */
    public TlvTree next() {
        return locked(n -> view(VynLibrary.INSTANCE.TlvTree_GetNext(n)));
    }

    /**
     * The node's children, in order, as they are now.
     *
     * @return the children
     */
    public List<TlvTree> children() {
        return locked(n -> {
            List<TlvTree> out = new ArrayList<>();
            for (Pointer p = VynLibrary.INSTANCE.TlvTree_GetFirstChild(n); p != null;
                 p = VynLibrary.INSTANCE.TlvTree_GetNext(p))
                out.add(view(p));
            return out;
        });
    }

    /**
     * This node and its subtree, pre-order, as they are now.
     *
     * @return the nodes, this one first
     */
    public List<TlvTree> walk() {
        return locked(n -> {
            List<TlvTree> out = new ArrayList<>();
            out.add(this);
            for (Pointer p = VynLibrary.INSTANCE.TlvTree_Iterate(n, n); p != null;
                 p = VynLibrary.INSTANCE.TlvTree_Iterate(p, n))
                out.add(view(p));
            return out;
        });
    }

    /**
     * The index-th node with a tag in this subtree, pre-order, this node first.
     *
     * @param tag the tag looked for
     * @param index 0 for the first match
     * @return the node, or null
     */
    public TlvTree find(int tag, int index) {
        return locked(n -> view(VynLibrary.INSTANCE.TlvTree_Find(n, tag, index)));
    }

    /**
     * A deep copy of this subtree as a new tree of its own.
     *
     * @return the copy's root
     */
    public TlvTree copy() {
        return own(locked(VynLibrary.INSTANCE::TlvTree_Copy), "TlvTree_Copy");
    }

    // the byte stream

    /**
     * The subtree as a byte stream (mode 0).
     *
     * @return the stream
     * @throws TlvException when it cannot be written
     */
    public byte[] toBytes() {
        return locked(n -> {
            int size = VynLibrary.INSTANCE.TlvTree_GetSerializationSize(n, 0);
            if (size < 0) throw new TlvException("TlvTree_GetSerializationSize", size);
            byte[] buffer = new byte[size];
            int written = VynLibrary.INSTANCE.TlvTree_Serialize(n, 0, buffer, size);
            if (written < 0) throw new TlvException("TlvTree_Serialize", written);
            return written == size ? buffer : Arrays.copyOf(buffer, written);
        });
    }

    /**
     * The tree of a byte stream (mode 0).
     *
     * @param stream the stream
     * @return its tree, or null for a stream without a record
     * @throws TlvException for a stream that does not read
     */
    public static TlvTree fromBytes(byte[] stream) {
        PointerByReference out = new PointerByReference();
        int rc = VynLibrary.INSTANCE.TlvTree_Unserialize(out, 0, stream, stream.length);
        if (rc != 0) throw new TlvException("TlvTree_Unserialize", rc);
        Pointer root = out.getValue();
        return root == null ? null : own(root, "TlvTree_Unserialize");
    }

    /** Two objects are equal when they are the same node. */
    @Override
    public boolean equals(Object other) {
        return other instanceof TlvTree t && t.node.equals(node);
    }

    @Override
    public int hashCode() {
        return node.hashCode();
    }

    @Override
    public String toString() {
        try {
            return "TlvTree[tag=0x" + Integer.toHexString(tag()) + ", length=" + length() + "]";
        } catch (IllegalStateException e) {
            return "TlvTree[released]";
        }
    }
}
