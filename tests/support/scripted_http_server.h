// A scripted HTTP server on 127.0.0.1 for the upload tests, on a thread of its own.
//
// The server takes one connection per script step, in order, on a port the system
// picks. For each it reads one request (head up to the blank line, then Content-Length
// bytes of body), records the raw bytes, and does what the step says:
//   serverReply  - sends `raw` when set, else a response with `status` and `body`
//                  (Content-Type: application/json, Content-Length, Connection: close),
//                  then closes the connection;
//   serverHang   - never answers, and keeps the connection open until the client gives
//                  up and closes it (or the server is stopped);
//   serverClose  - closes the connection without a word;
//   serverStall  - sends `raw` (or the response of `status` and `body`), then keeps
//                  the connection open and silent like serverHang (a cut reply, or a
//                  head that never ends).
// dripMs above 0 sends the reply one byte at a time, dripMs apart (a slow but live
// server).
// answerAtOnce sends the reply as soon as the connection is accepted, without reading
// a request (for a client that speaks TLS to a plain server). closeListener closes the
// listening socket right after this step's connection is accepted, so every later
// connection attempt is refused. When the script is done the listener is closed too.
//
// stopScriptedHttpServer ends the thread and releases everything; call it before
// reading `requests` and `connections`. It is safe to call twice.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

enum ServerMove { serverReply, serverHang, serverClose, serverStall };

struct ServerStep {
    ServerMove move;
    int status;
    std::string body;
    std::string raw;
    bool answerAtOnce;
    bool closeListener;
    int dripMs = 0;
};

ServerStep replyStep(int status, const std::string& body);
ServerStep rawStep(const std::string& raw);
ServerStep hangStep(bool closeListener = false);
ServerStep closeStep();
ServerStep stallStep(const std::string& raw);
ServerStep dripStep(int status, const std::string& body, int dripMs);

struct ScriptedHttpServer {
    std::vector<ServerStep> script;
    std::vector<std::string> requests;  // raw bytes of each request, in order
    int connections = 0;                // connections accepted
    std::vector<double> acceptedAtMs;   // when each was accepted (steady clock)
    int port = 0;
    intptr_t listener = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// False when the listener cannot be set up (the test should then fail).
bool startScriptedHttpServer(ScriptedHttpServer* server, const std::vector<ServerStep>& script);
void stopScriptedHttpServer(ScriptedHttpServer* server);

// A listener on 127.0.0.1 whose backlog is full: one connection waits in it, never
// accepted, so the SYN of every later connection is dropped and its connect hangs.
struct FullListener {
    intptr_t listener = -1;
    intptr_t filler = -1;
    int port = 0;
};
bool startFullListener(FullListener* full);
void stopFullListener(FullListener* full);

// The steady clock in milliseconds, for the times above.
double steadyMs();

// The value of a header in a raw request (name matched without regard to case), or
// "" with *found false.
std::string requestHeader(const std::string& request, const std::string& name, bool* found);
// The request line, and the body after the blank line.
std::string requestLine(const std::string& request);
std::string requestBody(const std::string& request);
