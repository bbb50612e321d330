// Runs an in-memory MongoDB-compatible server on 127.0.0.1 for the tests and the example backtest.
// Usage: MongoServerLauncher PORT (0 picks a free port). Prints "listening 127.0.0.1:<port>" once
// the socket accepts connections, and shuts down when standard input closes, so the server never
// outlives the process that started it.
import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.ServerVersion;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import java.net.InetSocketAddress;

public final class MongoServerLauncher {
    public static void main(String[] args) throws Exception {
        int port = args.length > 0 ? Integer.parseInt(args[0]) : 0;
        MongoServer server = new MongoServer(new MemoryBackend().version(ServerVersion.MONGO_4_0));
        server.bind("127.0.0.1", port);
        InetSocketAddress address = server.getLocalAddress();
        System.out.println("listening 127.0.0.1:" + address.getPort());
        System.out.flush();
        while (System.in.read() >= 0) {
        }
        server.shutdownNow();
        System.exit(0);
    }
}
