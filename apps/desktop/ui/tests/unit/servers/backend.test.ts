// The test backend outlives a client that goes away mid-request: the host tests stop the
// program while its pages are calling, and start it again against the same backend.
import { connect } from "node:net";
import { afterAll, beforeAll, expect, it, vi } from "vitest";
import { BackendServer, startBackend } from "../../servers/backend";

vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

let server: BackendServer;
beforeAll(async () => {
  server = await startBackend();
});
afterAll(() => server.close());

it("answers the next request after one whose client left before its body ended", async () => {
  const { port } = new URL(server.url);
  await new Promise<void>((done, fail) => {
    const socket = connect(Number(port), "127.0.0.1", () => {
      socket.write('POST /api/desktop/presence HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"a":');
      setTimeout(() => {
        socket.destroy();
        done();
      }, 100);
    });
    socket.on("error", fail);
  });
  // Long enough for the abandoned body's read to fail inside the server.
  await new Promise((r) => setTimeout(r, 200));
  server.web.set("/api/translate/minutes", { status: 200, body: { total_seconds_left: 5 } });
  const answer = await fetch(`${server.url}/api/translate/minutes`);
  expect(answer.status).toBe(200);
});
