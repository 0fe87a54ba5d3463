// The receiver bench's minimal peer: an HTTP server on loopback that takes the same POST as
// the receiver, parses it with JSON.parse, checks the types of its top fields, stores one row
// per report in its own synced transaction and answers 200 with a receipt.
//
//   node peer.js --port-file FILE --workers N (--sqlite FILE | --postgres URL) [--pool K]
//                [--path /api/quillop]
//
// The server listens on 127.0.0.1 port 0 and writes the port it got to FILE once every worker
// listens. N worker processes (Node's cluster module) share the listening socket, as the
// receiver's N network threads share theirs. SQLite: WAL with synchronous=FULL, one connection
// per worker (its driver blocks the worker while it commits), a writer waits for the lock up to
// 5 s (busy_timeout). PostgreSQL: fsync and synchronous_commit as the server has them, a pool of
// K connections per worker (default 10, the driver's own default), so that a worker's commits
// overlap as a plain server's would. Answers: 200 {"id":"VO-XXXXX-XXXXX"}; 400 for a body that is
// not JSON or whose top fields have the wrong types; 413 over 64 KiB; 503 when the store fails.
// SIGTERM: the workers stop listening, finish what they hold and exit.
'use strict';

const cluster = require('node:cluster');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const MAX_BODY = 64 * 1024;

function options(argv) {
    const o = { path: '/api/quillop', workers: 1, pool: 10 };
    for (let i = 2; i < argv.length; i += 2) {
        const key = argv[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase());
        o[key] = argv[i + 1];
    }
    o.workers = Math.max(1, parseInt(o.workers, 10) || 1);
    o.pool = Math.max(1, parseInt(o.pool, 10) || 10);
    if (!o.portFile || (!o.sqlite && !o.postgres)) {
        console.error('usage: node peer.js --port-file FILE --workers N (--sqlite FILE | --postgres URL) [--pool K]');
        process.exit(2);
    }
    return o;
}

// The top fields of a version-1 report and their JSON types.
const FIELDS = {
    v: 'number', tool: 'string', name: 'string', note: 'string', os: 'string', localTime: 'string',
    tzMinutes: 'number', durationSec: 'number',
};

function checked(body) {
    let r;
    try {
        r = JSON.parse(body.toString('utf8'));
    } catch (e) {
        return null;
    }
    if (r === null || typeof r !== 'object' || Array.isArray(r) || r.v !== 1 || !Array.isArray(r.targets)) return null;
    for (const [key, type] of Object.entries(FIELDS)) {
        if (typeof r[key] !== type) return null;
    }
    return r;
}

const ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

function receipt() {
    const b = crypto.randomBytes(10);
    let s = 'VO-';
    for (let i = 0; i < 10; ++i) {
        if (i === 5) s += '-';
        s += ALPHABET[b[i] & 31];
    }
    return s;
}

function schema(kind) {
    return fs.readFileSync(path.join(__dirname, 'schema-' + kind + '.sql'), 'utf8');
}

const COLUMNS = 'receipt, received_ms, sender, user_agent, body, tool, name, note, os, local_time, tz_minutes, duration_sec';

function values(id, req, body, r) {
    return [id, Date.now(), req.socket.remoteAddress || '', req.headers['user-agent'] || '', body, r.tool, r.name,
        r.note, r.os, r.localTime, Math.trunc(r.tzMinutes), r.durationSec];
}

// A store: insert(row) resolves once the row is durably committed, or rejects.
function openSqlite(file) {
    const Database = require('better-sqlite3');
    const db = new Database(file);
    db.pragma('busy_timeout = 5000');
    db.pragma('journal_mode = WAL');
    db.pragma('synchronous = FULL');
    db.exec(schema('sqlite'));
    const ins = db.prepare('INSERT INTO reports (' + COLUMNS + ') VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)');
    // One statement outside BEGIN is its own transaction, committed and synced before run() returns.
    return { insert: async (row) => { ins.run(row); }, close: async () => db.close() };
}

function openPostgres(url, size) {
    const { Pool } = require('pg');
    const pool = new Pool({ connectionString: url, max: size });
    const sql = 'INSERT INTO reports (' + COLUMNS + ') VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)';
    return {
        insert: async (row) => { await pool.query({ name: 'ins', text: sql, values: row }); },
        close: () => pool.end(),
    };
}

function reply(res, status, text) {
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
}

function worker(o) {
    const store = o.sqlite ? openSqlite(o.sqlite) : openPostgres(o.postgres, o.pool);
    const server = http.createServer((req, res) => {
        if (req.method !== 'POST' || req.url !== o.path) return reply(res, 404, '{"error":"not found"}');
        const parts = [];
        let size = 0;
        req.on('data', (c) => {
            size += c.length;
            if (size <= MAX_BODY) parts.push(c);
        });
        req.on('end', () => {
            if (size > MAX_BODY) return reply(res, 413, '{"error":"too large"}');
            const body = Buffer.concat(parts);
            const r = checked(body);
            if (!r) return reply(res, 400, '{"error":"invalid report"}');
            const id = receipt();
            store.insert(values(id, req, body, r)).then(
                () => reply(res, 200, '{"id":"' + id + '"}'),
                () => reply(res, 503, '{"error":"unavailable"}'));
        });
    });
    server.keepAliveTimeout = 60000;
    server.listen(0, '127.0.0.1');
    process.on('SIGTERM', () => server.close(() => Promise.resolve(store.close()).finally(() => process.exit(0))));
}

function primary(o) {
    // The table exists before any worker inserts.
    if (o.postgres) {
        const { Client } = require('pg');
        const c = new Client({ connectionString: o.postgres });
        c.connect().then(() => c.query(schema('postgresql'))).then(() => c.end()).then(() => fork(o), (e) => {
            console.error('peer: ' + e.message);
            process.exit(1);
        });
    } else {
        openSqlite(o.sqlite).close();
        fork(o);
    }
}

function fork(o) {
    let listening = 0, stopping = false;
    cluster.on('listening', (w, address) => {
        if (++listening === o.workers) fs.writeFileSync(o.portFile, String(address.port));
    });
    cluster.on('exit', () => {
        if (!stopping) {
            console.error('peer: a worker ended');
            process.exit(1);
        }
        if (Object.keys(cluster.workers).length === 0) process.exit(0);
    });
    process.on('SIGTERM', () => {
        stopping = true;
        for (const w of Object.values(cluster.workers)) w.process.kill('SIGTERM');
    });
    for (let i = 0; i < o.workers; ++i) cluster.fork();
}

const o = options(process.argv);
// Workers take the connections in turn from the primary (round robin), as on Linux by default.
if (cluster.isPrimary) primary(o);
else worker(o);
