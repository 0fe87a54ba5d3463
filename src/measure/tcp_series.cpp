// The TCP connect probe and the TCP series of one target.
#include "common/clock.h"
#include "common/text.h"
#include "measure/measure.h"
#include "platform/tcp.h"

namespace {

const int kConnectTimeoutMs = 3000;
const int kWsaEWouldBlock = 10035;
const int kWsaEConnRefused = 10061;
const int kLabelUnits = 24;

struct ConnectTo {
    uint32_t address;
    int port;
};

bool connectAttempt(void* context, double* ms, char* errorText, size_t errorTextSize) {
    const ConnectTo* to = (const ConnectTo*)context;
    *ms = probeTcpConnect(to->address, to->port, errorText, (int)errorTextSize);
    // A failure leaves -1.0 in *ms, which runSeriesAttempts does not store when the result is
    // false.
    return *ms >= 0.0;
}

}  // namespace

double probeTcpConnect(uint32_t address, int port, char* errorText, int errorTextSize) {
    // A negative size converted straight to size_t would become a huge capacity.
    size_t textSize = errorTextSize > 0 ? (size_t)errorTextSize : 0;
    TcpSocket sock = 0;
    int rc = tcpCreate(&sock);
    if (rc != 0) {
        formatText8(errorText, textSize, "socket %d", rc);
        return -1.0;
    }
    // Has to come before the connect: a blocking connect would ignore the 3000 ms limit of the
    // wait below.
    tcpSetNonBlocking(sock);
    TcpAddress target;
    tcpFillAddress(address, port, &target);

    double result = -1.0;
    // The readings bracket the connect and its wait, and nothing else.
    double t0 = millisecondClock();
    rc = tcpStartConnect(sock, &target);
    if (rc == 0) {
        double t1 = millisecondClock();
        result = t1 - t0;
    } else if (rc == kWsaEWouldBlock) {
        int outcome = tcpWaitConnect(sock, kConnectTimeoutMs);
        // Read before the outcome is examined, so fetching the error and formatting text do not
        // add to the time.
        double t1 = millisecondClock();
        if (outcome == kTcpConnected) {
            result = t1 - t0;
        } else if (outcome == kTcpTimedOut) {
            copyText8(errorText, textSize, "逾時");
        } else {
            // The wait tells just that the connect failed; the reason is fetched from the socket,
            // which must still be open.
            int pending = tcpPendingError(sock);
            if (pending == kWsaEConnRefused) {
                copyText8(errorText, textSize, "被拒絕（埠沒開）");
            } else {
                formatText8(errorText, textSize, "連線錯誤 %d", pending);
            }
        }
    } else {
        formatText8(errorText, textSize, "連線錯誤 %d", rc);
    }
    // Success and failure both arrive here once the socket exists. Each attempt therefore opens
    // and closes its own socket.
    tcpClose(sock);
    return result;
}

void runTcpSeries(TargetRecord* target, const Settings* settings) {
    const int count = settings->TcpCount;
    int portCount = target->portCount;
    // ports and tcp are indexed in parallel by k, so the clamp keeps a too large portCount from
    // running past the port limit.
    if (portCount > kMaxPorts) portCount = kMaxPorts;
    if (portCount <= 0 || count <= 0) return;

    for (int k = 0; k < portCount; k++) {
        const int port = target->ports[k];
        SeriesRecord* series = &target->tcp[k];
        char16_t label[kLabelUnits];
        formatText16(label, kLabelUnits, u"TCP %d", port);

        ConnectTo to = {target->address, port};
        // A port's whole series finishes and is summarized before the next port starts: 2 ports
        // with a count of 5 make 5 connects, a summary, then 5 more and a second summary.
        runSeriesAttempts(series, count, settings->IntervalMs, connectAttempt, &to);
        printSeriesSummary(label, series);
    }
}
