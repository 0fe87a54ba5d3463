// `export [FILE]` and `import FILE`: a store's reports, tokens and desk users as JSON lines, and
// those lines read into an empty store of either kind, so that a store moves between SQLite
// and PostgreSQL with every receipt, time, sender, user agent and body as it was.
//
// The file: a first line naming the format and its version, then one line per token, per
// desk user and per report (a user agent that is not UTF-8 text as hex digits), then a last
// line counting them (a file cut short has none, and
// is refused). import writes everything in one transaction: a refused file leaves the store
// empty.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "cli/commands.h"
#include "intake/incoming.h"
#include "intake/validation.h"
#include "store/schema.h"
#include "util/crypto.h"

namespace receiver {
namespace {

using nlohmann::json;

// Copies a whole store to JSON lines and back. For export, runExport picks standard output or a
// new file and writeExport fills it through the callbacks the store calls for each token, user and
// page of reports. For import, the store pulls batches from ExportReader::next, which checks each
// line as it reads it. Both sides count what passes: the export writes its counts in the end line,
// and the import compares them with its own. Errors along the way are exceptions, and runExport
// removes its unfinished file before passing one on.
constexpr const char* kFormat = "corvantis-receiver-export";
// The reader accepts exactly this number, so raising it makes files written before unreadable to
// import.
constexpr int kVersion = 1;

std::string dumped(const nlohmann::ordered_json& j) { return j.dump(); }   // throws json::type_error on bytes that are not UTF-8

// Asks the serializer itself, so the answer agrees with what dumped would throw on.
bool utf8(const std::string& s) {
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// The bytes of hex digits, or nothing when they are not an even count of them.
std::optional<std::string> bytesOf(const std::string& hex) {
    // Lower-case digits only: "4a" becomes 4 * 16 + 10 = 74, while "4A" is refused.
    auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Writes the store's lines to out; returns what it wrote.
StoreContents writeExport(Store& store, std::ostream& out, std::size_t pageRows) {
    StoreContents n;
    // ExportReader checks format and version; the schema count is written but not compared on
    // import.
    out << dumped({{"format", kFormat}, {"version", kVersion}, {"schema", migrations(Dialect::Sqlite).size()}}) << "\n";
    ExportSink sink;
    sink.token = [&](const TokenRecord& t) {
        out << dumped({{"type", "token"}, {"name", t.name}, {"sha256", t.sha256}, {"createdMs", t.createdMs}}) << "\n";
        ++n.tokens;
    };
    sink.user = [&](const UserRecord& u) {
        out << dumped({{"type", "user"}, {"name", u.name}, {"passwordHash", u.passwordHash}, {"createdMs", u.createdMs}})
            << "\n";
        ++n.users;
    };
    sink.reports = [&](const std::vector<ReportRecord>& page) {
        for (const ReportRecord& r : page) {
            // The line is built as a whole before any of it is written, so a failing report leaves
            // no half line in out.
            try {
                nlohmann::ordered_json line = {{"type", "report"}, {"receipt", r.receipt}, {"receivedMs", r.receivedMs},
                                               {"sender", r.sender}};
                // The user agent is the header's bytes, which need not be UTF-8 text.
                if (utf8(r.userAgent))
                    line["userAgent"] = r.userAgent;
                else
                    line["userAgentHex"] = hexOf(r.userAgent);
                // Stored as a JSON string and not as a nested object: parsing the string gives
                // back the same bytes, while a nested object would lose the spacing of the
                // original.
                line["body"] = r.body;
                out << dumped(line) << "\n";
            } catch (const json::type_error&) {
                throw std::runtime_error("報告 " + r.receipt + " 的內容不是 UTF-8 文字，無法逐位元組匯出（the report's "
                                         "stored body is not UTF-8 text; nothing usable was exported）");
            }
            ++n.reports;
        }
        // Checked after each page, so a full disk stops a long export early and not only at its
        // end.
        if (!out) throw std::runtime_error("writing the export failed (disk full?)");
    };
    store.exportAll(pageRows, sink);
    // Written only once exportAll has returned, so an export that stopped midway has no end line
    // and import refuses it.
    out << dumped({{"type", "end"}, {"reports", n.reports}, {"tokens", n.tokens}, {"users", n.users}}) << "\n";
    // Some bytes may still be buffered, and a failure to write them shows only after the flush.
    out.flush();
    if (!out) throw std::runtime_error("writing the export failed (disk full?)");
    return n;
}

int runExport(Store& store, const std::string& file, std::size_t pageRows) {
    // On standard output there is no file to remove after an error; the absent end line is what
    // marks the output as incomplete.
    if (file.empty()) {
        writeExport(store, std::cout, pageRows);
        return 0;
    }
    // A new file only: an earlier export is never overwritten.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL makes the test for an existing file and its creation one step. Mode 0600 matters
    // because the file holds token and password hashes; the stream below reopens the file, which
    // keeps that mode.
    if (fd < 0) {
        std::cerr << "corvantis-receiver: " << file << (errno == EEXIST ? " 已經存在，不會覆寫（exists already）" : "")
                  << (errno == EEXIST ? "" : std::string(": ") + std::strerror(errno)) << "\n";
        return 1;
    }
    ::close(fd);
    // From here on the file is known to be this run's own creation, which is why the handler may
    // delete it.
    try {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        const StoreContents n = writeExport(store, out, pageRows);
        // close writes out the last buffer, so the stream has to be tested after it and before
        // success is reported.
        out.close();
        if (!out) throw std::runtime_error("writing " + file + " failed");
        std::cerr << "exported " << n.reports << " reports, " << n.tokens << " tokens, " << n.users << " desk users to "
                  << file << "\n";
        return 0;
    } catch (...) {
        std::remove(file.c_str());   // never a partial export left to be taken for a whole one
        throw;
    }
}

// A refusal of the file, naming where it is.
[[noreturn]] void bad(const std::string& file, std::size_t line, const std::string& what) {
    throw std::runtime_error(file + " 第 " + std::to_string(line) + " 行：" + what + "。沒有匯入任何資料（line " +
                             std::to_string(line) + "; nothing was imported）");
}

// Returns a reference into j, so j must outlive its use. A missing key and a wrong type end in the
// same refusal, through bad.
const json& field(const json& j, const char* key, json::value_t type, const std::string& file, std::size_t line) {
    auto it = j.find(key);
    // The parser gives non-negative integers the type number_unsigned, so comparing with
    // number_integer would refuse a createdMs of 1700000000000; is_number_integer accepts both
    // kinds.
    const bool number = type == json::value_t::number_integer;
    if (it == j.end() || (number ? !it->is_number_integer() : it->type() != type))
        bad(file, line, std::string("缺少或格式不對的欄位 ") + key + "（missing or malformed " + key + "）");
    return *it;
}

std::string text(const json& j, const char* key, const std::string& file, std::size_t line) {
    return field(j, key, json::value_t::string, file, line).get<std::string>();
}
std::int64_t integer(const json& j, const char* key, const std::string& file, std::size_t line) {
    return field(j, key, json::value_t::number_integer, file, line).get<std::int64_t>();
}

// Reads file's lines into batches of up to pageRows rows for Store::importAll.
class ExportReader {
public:
    // At least one row a batch: with 0, next would read no line and return false, as if the file
    // had ended. The first line is read and checked here, so a foreign file is refused before any
    // batch.
    ExportReader(const std::string& file, std::size_t pageRows) : file_(file), pageRows_(std::max<std::size_t>(1, pageRows)) {
        in_.open(file, std::ios::binary);
        if (!in_) throw std::runtime_error("cannot read " + file + ": " + std::strerror(errno));
        std::string first;
        if (!std::getline(in_, first)) bad(file_, 1, "檔案是空的（empty file）");
        line_ = 1;
        // With exceptions off, text that is not JSON gives a discarded value, which is not an
        // object and gets the refusal below.
        const json head = json::parse(first, nullptr, false);
        if (!head.is_object() || head.value("format", "") != kFormat)
            bad(file_, 1, "不是接收端匯出的檔案（not a corvantis-receiver export）");
        if (!head.contains("version") || !head["version"].is_number_integer() || head["version"].get<int>() != kVersion)
            bad(file_, 1, "匯出格式版本不是這個接收端能讀的 " + std::to_string(kVersion) +
                              "（unknown export version）");
    }

    // Returns false when no rows are left. The limit counts what the batch already holds, so the
    // caller must pass an emptied one: a batch still full would read nothing and return true
    // again.
    bool next(ImportBatch& batch) {
        std::string text;
        while (batch.tokens.size() + batch.users.size() + batch.reports.size() < pageRows_ && std::getline(in_, text)) {
            ++line_;
            // Even a blank line after the end line is refused.
            if (ended_) bad(file_, line_, "結尾行之後還有資料（lines after the last line）");
            read(text, batch);
        }
        if (in_.bad()) throw std::runtime_error("reading " + file_ + " failed");
        // The end of the file shows only when a read runs into it. With two rows a batch and the
        // lines token, report, end, the first call stops when full and returns true; the second
        // reads the end line, meets the end of the file with ended_ set, and returns false.
        // Without the end line the second call refuses the file.
        if (!ended_ && in_.eof()) bad(file_, line_, "檔案沒有結尾行，可能不完整（the file ends early: cut short?）");
        return !batch.tokens.empty() || !batch.users.empty() || !batch.reports.empty();
    }

    // The totals are complete only after next has returned false.
    const StoreContents& read() const { return seen_; }

private:
    void read(const std::string& line, ImportBatch& batch) {
        const json j = json::parse(line, nullptr, false);
        if (!j.is_object()) bad(file_, line_, "不是一個 JSON 物件（not one JSON object）");
        const std::string type = j.value("type", "");
        if (type == "token") {
            batch.tokens.push_back(TokenRecord{text_(j, "name"), text_(j, "sha256"), integer(j, "createdMs", file_, line_)});
            ++seen_.tokens;
        } else if (type == "user") {
            batch.users.push_back(
                UserRecord{text_(j, "name"), text_(j, "passwordHash"), integer(j, "createdMs", file_, line_)});
            ++seen_.users;
        } else if (type == "report") {
            std::string receipt = text_(j, "receipt");
            std::string body = text_(j, "body");
            // The check also yields the parsed report that makeIncoming needs. The receipt and
            // body are moved away further down, so the refusal that names the receipt has to come
            // first.
            Validation v = validateReport(body);
            if (!v.ok) bad(file_, line_, "報告 " + receipt + " 的內容不是接收端能讀的報告（the body is not a report）");
            std::string userAgent;
            // writeExport writes one of the two keys; the hex one wins if a line has both.
            if (j.contains("userAgentHex")) {
                auto bytes = bytesOf(text_(j, "userAgentHex"));
                if (!bytes) bad(file_, line_, "userAgentHex 不是十六進位（userAgentHex is not hex digits）");
                userAgent = std::move(*bytes);
            } else {
                userAgent = text_(j, "userAgent");
            }
            batch.reports.emplace_back(std::move(receipt),
                                       makeIncoming(std::move(body), std::move(v.report), text_(j, "sender"),
                                                    std::move(userAgent), integer(j, "receivedMs", file_, line_)));
            ++seen_.reports;
        } else if (type == "end") {
            // Compared with the lines read so far: three report lines and an end line saying 4 are
            // refused. This catches lines lost from the middle, which the end line's presence
            // alone would not show.
            if (integer(j, "reports", file_, line_) != seen_.reports || integer(j, "tokens", file_, line_) != seen_.tokens ||
                integer(j, "users", file_, line_) != seen_.users)
                bad(file_, line_, "結尾行的數量與檔案內容不符（the counts of the last line differ from the lines read）");
            ended_ = true;
        } else {
            bad(file_, line_, "不認得的資料種類（unknown type）");
        }
    }
    std::string text_(const json& j, const char* key) { return text(j, key, file_, line_); }

    std::string file_;
    std::size_t pageRows_;
    std::ifstream in_;
    // The number of the last line read, counted from 1, for the refusals.
    std::size_t line_ = 0;
    bool ended_ = false;
    StoreContents seen_;
};

}  // namespace

Commands addExport(CLI::App& app, Config& c) {
    auto* cmd = app.add_subcommand("export",
                                   "Write every report, token and desk user as JSON lines to FILE (standard output "
                                   "without it), for import into another store");
    // Shared with the callback, which runs after this function has returned; it stays empty when
    // FILE is not given, which selects standard output.
    auto file = std::make_shared<std::string>();
    cmd->add_option("FILE", *file, "The export (a new file: an existing one is never overwritten)");
    storeOptions(cmd, c);
    auto run = [&c, file] {
        return withStore(c, [&](Store& store) {
            // Raised to 1 before the cast, since a negative int would turn into a huge
            // std::size_t.
            return runExport(store, *file, static_cast<std::size_t>(std::max(1, c.store.transferPageRows)));
        });
    };
    return {{cmd, run}};
}

Commands addImport(CLI::App& app, Config& c) {
    auto* cmd = app.add_subcommand("import",
                                   "Read an export FILE into an empty store (SQLite or PostgreSQL) in one transaction; "
                                   "the reports are indexed for the desk by the next serve");
    auto file = std::make_shared<std::string>();
    cmd->add_option("FILE", *file, "A file written by export")->required();
    storeOptions(cmd, c, true);
    auto run = [&c, file] {
        return withStore(
            c,
            [&](Store& store) {
                const auto pageRows = static_cast<std::size_t>(std::max(1, c.store.transferPageRows));
                refuseUnlessEmpty(store.contents());   // before the file is read at all
                ExportReader reader(*file, pageRows);
                // A refusal thrown in next passes through importAll, so importAll must not commit
                // before next has returned false; the message "nothing was imported" depends on
                // it.
                store.importAll([&](ImportBatch& batch) { return reader.next(batch); });
                const StoreContents& n = reader.read();
                std::cerr << "imported " << n.reports << " reports, " << n.tokens << " tokens, " << n.users
                          << " desk users; serve indexes the reports for the desk\n";
                return 0;
            },
            OpenOptions{true, false});
    };
    return {{cmd, run}};
}

}  // namespace receiver
