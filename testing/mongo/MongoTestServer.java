// A MongoDB wire-protocol server for the tests, on 127.0.0.1 and a port the system picks.
// Usage: MongoTestServer <port file> <owner pid>. The port is written to the file once the server
// listens; the server ends with the owner process, so a crashed test binary leaves nothing behind.
import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;

public class MongoTestServer {
    public static void main(String[] args) throws Exception {
        MongoServer server = new MongoServer(new MemoryBackend());
        server.bind("127.0.0.1", 0);
        Path file = Path.of(args[0]);
        Path tmp = Path.of(args[0] + ".tmp");
        Files.writeString(tmp, Integer.toString(server.getLocalAddress().getPort()));
        Files.move(tmp, file, StandardCopyOption.ATOMIC_MOVE);
        ProcessHandle.of(Long.parseLong(args[1])).ifPresent(p -> p.onExit().join());
        server.shutdownNow();
        System.exit(0);
    }
}
