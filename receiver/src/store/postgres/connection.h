// PostgreSQL's connections for the shared store: each one made on first use and again after
// it broke, with its session's time-outs; the store keeps one per reader, writer and commit
// thread.
#pragma once

#include <pqxx/pqxx>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "store/store.h"

namespace receiver::postgres {

// One connection, opened on first use and again after it broke, with its session's
// time-outs: a lock waited for longer than lockMs, and (when statementMs > 0) a statement
// running longer than statementMs, fail (StoreUnavailable) instead of waiting on. Its
// statements are never compiled to machine code (jit off): each reads or writes few rows
// through their keys, where compiling costs tens to hundreds of milliseconds and gains
// nothing, and the planner, counting on the average gram's many postings, would compile the
// desk's text filters every time.
class Connection {
public:
    Connection(std::string url, int lockMs, int statementMs = 0)
        : url_(std::move(url)), lockMs_(lockMs), statementMs_(statementMs) {}

    // fn(connection) under this connection's lock (one user at a time), its result returned.
    // A broken connection, a database failure or a misuse throws StoreUnavailable; a
    // broken connection is made again on the next run.
    template <class Fn>
    auto run(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mu_);
        try {
            if (!conn_ || !conn_->is_open()) {
                conn_.reset();
                auto c = std::make_unique<pqxx::connection>(url_);
                pqxx::nontransaction t(*c);
                t.exec("SET lock_timeout = " + std::to_string(std::max(1, lockMs_)) +
                       "; SET statement_timeout = " + std::to_string(std::max(0, statementMs_)) + "; SET jit = off");
                conn_ = std::move(c);
            }
            return fn(*conn_);
        } catch (const pqxx::broken_connection& e) {
            conn_.reset();
            throw StoreUnavailable(std::string("database connection: ") + e.what());
        } catch (const pqxx::failure& e) {
            if (conn_ && !conn_->is_open()) conn_.reset();
            throw StoreUnavailable(std::string("database: ") + e.what());
        } catch (const pqxx::usage_error& e) {
            throw StoreUnavailable(std::string("database: ") + e.what());
        }
    }

private:
    std::string url_;
    int lockMs_, statementMs_;
    std::mutex mu_;
    std::unique_ptr<pqxx::connection> conn_;
};

}  // namespace receiver::postgres
