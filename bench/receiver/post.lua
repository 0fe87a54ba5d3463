-- wrk script: POSTs the report in args[1] as the player's program does, each request with
-- its own nickname ("w<run>-<thread>-<n>"), so that no two bodies are alike (the receiver
-- answers an identical body from one address with the first receipt).
--
--   wrk -s post.lua URL -- REPORT.json keepalive|close RUNID
--
-- "close" sends Connection: close, one connection per report like the player's program.
-- done() prints one line "WRKRESULT {...}" with the counts and latencies (microseconds).

local threads = {}

function setup(thread)
    table.insert(threads, thread)
    thread:set("tid", #threads)
end

function init(args)
    local f = assert(io.open(args[1], "rb"))
    local body = f:read("*a")
    f:close()
    local s, e = body:find('"name":"[^"]*"')
    assert(s, "the report has no name field")
    prefix = body:sub(1, s - 1) .. '"name":"'
    suffix = '"' .. body:sub(e + 1)
    headers = {
        ["Content-Type"] = "application/json",
        ["User-Agent"] = "Corvantis/1.0",
    }
    if args[2] == "close" then headers["Connection"] = "close" end
    run = args[3] or tostring(os.time())
    path = wrk.path
    counter = 0
end

function request()
    counter = counter + 1
    return wrk.format("POST", path, headers, prefix .. "w" .. run .. "-" .. tid .. "-" .. counter .. suffix)
end

function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        'WRKRESULT {"duration_us":%d,"requests":%d,"bytes":%d,"connect":%d,"read":%d,"write":%d,' ..
        '"status":%d,"timeout":%d,"p50_us":%d,"p90_us":%d,"p99_us":%d,"max_us":%d,"mean_us":%.1f}\n',
        summary.duration, summary.requests, summary.bytes, e.connect, e.read, e.write, e.status, e.timeout,
        latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max, latency.mean))
end
