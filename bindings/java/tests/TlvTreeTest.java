import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import vynutilities.TlvException;
import vynutilities.TlvTree;

/**
 * vynutilities.TlvTree: building, walking, the byte stream, who releases
 * what, and random operations from several threads at once, where nothing may
 * crash the JVM and every misuse throws. Run by CTest in the test sandbox
 * (loading the library truncates its log in /tmp).
 *   -Dvyn.tlv.seconds=S   how long the threads run (default 3)
 *   -Dvyn.tlv.seed=N      the seed of a run to repeat
 */
public final class TlvTreeTest {
    private static int failures = 0;

    private static synchronized void check(boolean ok, String what) {
        if (!ok) {
            System.err.println("FAIL: " + what);
            ++failures;
        }
    }

    // root 0x10 (no data) with the children 0x20 "ab" and 0x21 (its child 0x30 = 7, 1 byte)
    private static final byte[] GOLDEN = HexFormat.of().parseHex(
            "00010000" + "81" + "10000000" + "00000000" + "82"
            + "81" + "20000000" + "02000000" + "6162"
            + "81" + "21000000" + "00000000" + "82"
            + "81" + "30000000" + "01000000" + "07"
            + "83" + "83" + "ff");

    private static TlvTree build() {
        TlvTree root = new TlvTree(0x10);
        root.addChild(0x20, new byte[] {'a', 'b'});
        root.addChild(0x21, null).addInteger(0x30, 7, 1);
        return root;
    }

    private interface Action {
        void run() throws Exception;
    }

    private static void throwsOf(Class<? extends Throwable> kind, Action a, String what) {
        try {
            a.run();
            check(false, what + ": no " + kind.getSimpleName());
        } catch (Throwable t) {
            check(kind.isInstance(t), what + ": " + t);
        }
    }

    private static void basics() {
        TlvTree root = build();
        List<Integer> tags = new ArrayList<>();
        for (TlvTree n : root.walk()) tags.add(n.tag());
        check(tags.equals(List.of(0x10, 0x20, 0x21, 0x30)), "walk " + tags);
        TlvTree leaf = root.find(0x30, 0);
        check(leaf != null && leaf.integer() == 7 && leaf.parent().tag() == 0x21, "find 0x30");
        check(root.find(0x99, 0) == null, "no 0x99");
        check(java.util.Arrays.equals(root.toBytes(), GOLDEN), "the golden stream");
        TlvTree back = TlvTree.fromBytes(GOLDEN);
        check(back != null && java.util.Arrays.equals(back.toBytes(), GOLDEN), "round trip");
        back.find(0x20, 0).setData(new byte[] {0, (byte) 0xff});
        check(java.util.Arrays.equals(back.find(0x20, 0).data(), new byte[] {0, (byte) 0xff}), "setData");
        throwsOf(TlvException.class, () -> TlvTree.fromBytes(new byte[] {0, 1}), "a cut stream");
        check(TlvTree.fromBytes(HexFormat.of().parseHex("00010000ff")) == null, "a stream without a record");

        // a grafted tree belongs to its new parent; its own release is refused
        TlvTree child = new TlvTree(0x50);
        TlvTree grandchild = child.addChild(0x51, new byte[] {'z'});
        root.graft(child);
        check(root.find(0x51, 0).equals(grandchild), "the graft is in the tree");
        throwsOf(IllegalArgumentException.class, child::release, "release of a grafted tree");
        throwsOf(IllegalArgumentException.class, () -> new TlvTree(0x60).graft(child), "a second graft");
        throwsOf(IllegalArgumentException.class, () -> leaf.release(), "release of a node");
        try {
            root.find(0x21, 0).graft(root);
            check(false, "a graft into itself was taken");
        } catch (TlvException e) {
            check(e.code() == -1006, "graft into itself: " + e.code());
        }
        root.release();
        throwsOf(IllegalStateException.class, grandchild::data, "a grafted node after its host's release");
        throwsOf(IllegalStateException.class, root::tag, "the root after release");
        root.release(); // twice is harmless
        try (TlvTree scoped = new TlvTree(1)) {
            scoped.addString(2, "h\u00e9");
            check(scoped.find(2, 0).length() == 4, "a string with its NUL");
        }
    }

    // ---- several threads ----

    /** A tree of the pool as the test knows it. */
    private static final class Entry {
        final TlvTree tree;
        volatile Entry host;
        volatile boolean released;
        volatile int nodes;

        Entry(TlvTree tree, int nodes) {
            this.tree = tree;
            this.nodes = nodes;
        }

        boolean knownReleased() {
            for (Entry e = this; e != null; e = e.host)
                if (e.released) return true;
            return false;
        }

        Entry top() {
            Entry e = this;
            while (e.host != null) e = e.host;
            return e;
        }
    }

    private static final int POOL = 24;
    private static final int BIG = 300;
    private static final List<Entry> pool = new ArrayList<>();

    private static Entry pick(Random rng) {
        synchronized (pool) {
            return pool.isEmpty() ? null : pool.get(rng.nextInt(pool.size()));
        }
    }

    private static void add(Entry e, Random rng) {
        synchronized (pool) {
            if (pool.size() >= POOL) pool.remove(rng.nextInt(pool.size()));
            pool.add(e);
        }
    }

    private static Entry fresh(Random rng) {
        TlvTree root = new TlvTree(1 + rng.nextInt(7));
        TlvTree parent = root;
        int n = rng.nextInt(6);
        for (int i = 0; i < n; ++i) {
            switch (rng.nextInt(3)) {
                case 0 -> parent = parent.addChild(1 + rng.nextInt(7), new byte[rng.nextInt(40)]);
                case 1 -> root.addInteger(1 + rng.nextInt(7), rng.nextInt(), 4);
                default -> root.addString(1 + rng.nextInt(7), "t" + rng.nextInt(100));
            }
        }
        return new Entry(root, n + 1);
    }

    private static void operation(Random rng) {
        int op = rng.nextInt(10);
        if (op == 0) {
            add(fresh(rng), rng);
            return;
        }
        Entry e = pick(rng);
        if (e == null) return;
        if (op == 1) { // drop: its last objects may go on any thread
            synchronized (pool) {
                pool.remove(e);
            }
            if (rng.nextInt(20) == 0) System.gc();
            return;
        }
        if (op == 2) { // graft
            Entry host = pick(rng);
            if (host == null || host.top().nodes + e.nodes > BIG) return;
            boolean gone = e.knownReleased() || host.knownReleased();
            try {
                TlvTree target = rng.nextBoolean() ? host.tree : host.tree.find(1 + rng.nextInt(7), 0);
                (target == null ? host.tree : target).graft(e.tree);
            } catch (IllegalStateException | IllegalArgumentException expected) {
                return;
            } catch (TlvException t) {
                check(t.code() == -1006, "graft gave " + t.code());
                return;
            }
            check(!gone, "a graft of a released tree succeeded");
            e.host = host;
            host.top().nodes += e.nodes;
            return;
        }
        boolean gone = e.knownReleased();
        String what = "op " + op;
        try {
            switch (op) {
                case 3 -> check(!e.tree.walk().isEmpty(), "a walk without nodes");
                case 4 -> {
                    TlvTree f = e.tree.find(1 + rng.nextInt(7), 0);
                    if (f != null) f.length();
                }
                case 5 -> {
                    byte[] stream = e.tree.toBytes();
                    TlvTree back = TlvTree.fromBytes(stream);
                    check(back != null && java.util.Arrays.equals(back.toBytes(), stream),
                          "a stream did not read back");
                    if (rng.nextBoolean() && back != null) add(new Entry(back, e.nodes), rng);
                    else if (back != null) back.release();
                }
                case 6 -> e.tree.firstChild();
                case 7 -> add(new Entry(e.tree.copy(), e.nodes), rng);
                case 8 -> {
                    if (e.top().nodes < BIG) {
                        e.tree.addChild(1 + rng.nextInt(7), new byte[rng.nextInt(8)]);
                        e.top().nodes += 1;
                    }
                }
                default -> {
                    e.tree.release(); // twice is harmless: no misuse
                    e.released = true;
                    return;
                }
            }
        } catch (IllegalStateException | IllegalArgumentException expected) {
            return;
        } catch (RuntimeException t) {
            check(false, what + ": " + t);
            return;
        }
        check(!gone, what + " on a released tree succeeded");
    }

    private static void threads() throws Exception {
        double seconds = Double.parseDouble(System.getProperty("vyn.tlv.seconds", "3"));
        long seed = Long.getLong("vyn.tlv.seed", new Random().nextLong());
        long deadline = System.nanoTime() + (long) (seconds * 1e9);
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < 4; ++i) {
            Random rng = new Random(seed + i);
            Thread t = new Thread(() -> {
                for (int done = 0; done < 300 || System.nanoTime() < deadline; ++done) operation(rng);
            });
            t.setUncaughtExceptionHandler((th, ex) -> check(false, "thread: " + ex));
            threads.add(t);
            t.start();
        }
        for (Thread t : threads) t.join();
        if (failures > 0) System.err.println("seed " + seed + " (-Dvyn.tlv.seed)");
        synchronized (pool) {
            pool.clear();
        }
        System.gc();
    }

    private static void releaseWaits() throws Exception {
        // a long walk holds the tree; a release started meanwhile waits for it
        TlvTree root = new TlvTree(1);
        TlvTree parent = root;
        for (int i = 0; i < 20000; ++i) parent = parent.addChild(2, new byte[] {1});
        CountDownLatch started = new CountDownLatch(1);
        List<TlvTree> walked = new ArrayList<>();
        Thread walker = new Thread(() -> {
            started.countDown();
            try {
                walked.addAll(root.walk());
            } catch (IllegalStateException releasedFirst) {
            }
        });
        walker.start();
        started.await(10, TimeUnit.SECONDS);
        root.release();
        walker.join();
        // the walk either ran whole before the release, or raised after it
        check(walked.isEmpty() || walked.size() == 20001, "a walk cut by a release: " + walked.size());
        throwsOf(IllegalStateException.class, parent::data, "a node after release");
    }

    public static void main(String[] args) throws Exception {
        SandboxGuard.require(false);
        basics();
        releaseWaits();
        threads();
        if (failures == 0) System.out.println("TlvTreeTest: all checks passed");
        System.exit(failures == 0 ? 0 : 1);
    }
}
