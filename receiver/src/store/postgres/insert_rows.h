// One INSERT of many rows for the shared store: each column goes as one array parameter and
// unnest() turns them back into rows, so a batch of any size is one short statement.
#pragma once

#include <pqxx/pqxx>
#include <pqxx/tablewriter>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace receiver::postgres {

// A number as PostgreSQL reads it back exactly (17 significant digits).
inline std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Rows of one INSERT, column by column: each column goes as one array parameter and
// unnest() turns them back into rows, so a batch of any size is one short statement.
class InsertRows {
public:
    InsertRows(std::string head, std::vector<const char*> types, std::string tail = "")
        : head_(std::move(head)), tail_(std::move(tail)), types_(std::move(types)),
          arrays_(types_.size(), "{") {}
    InsertRows& add(const std::string& v) {
        std::string& a = next();
        a += '"';
        for (char c : v) {
            if (c == '"' || c == '\\') a += '\\';
            a += c;
        }
        a += '"';
        return *this;
    }
    InsertRows& null() {
        next() += "NULL";
        return *this;
    }
    InsertRows& add(const std::optional<double>& v) { return v ? add(number(*v)) : null(); }
    bool empty() const { return column_ == 0 && arrays_[0].size() == 1; }

    pqxx::result run(pqxx::transaction_base& w) {
        std::string sql = head_ + " SELECT * FROM unnest(";
        std::vector<std::string> params;
        for (std::size_t c = 0; c < types_.size(); ++c) {
            sql += (c ? ", $" : "$") + std::to_string(c + 1) + "::" + types_[c] + "[]";
            params.push_back(arrays_[c] + "}");
        }
        sql += ")" + tail_;
        return w.exec_params(sql, pqxx::prepare::make_dynamic_params(params));
    }

private:
    std::string head_, tail_;
    std::vector<const char*> types_;
    std::vector<std::string> arrays_;
    std::size_t column_ = 0;

    std::string& next() {
        std::string& a = arrays_[column_];
        if (a.size() > 1) a += ',';
        column_ = (column_ + 1) % types_.size();
        return a;
    }
};

// Rows for COPY ... FROM STDIN in its text format, column by column, sent in one COPY: the
// cheapest way to many rows (a row whose key is there already fails the whole COPY).
class CopyRows {
public:
    CopyRows(std::string table, std::vector<std::string> columns)
        : table_(std::move(table)), columns_(std::move(columns)) {}
    CopyRows& add(const std::string& v) {
        next();
        for (char c : v) {
            switch (c) {
                case '\\': line_ += "\\\\"; break;
                case '\t': line_ += "\\t"; break;
                case '\n': line_ += "\\n"; break;
                case '\r': line_ += "\\r"; break;
                default: line_ += c;
            }
        }
        return *this;
    }
    CopyRows& null() {
        next();
        line_ += "\\N";
        return *this;
    }
    CopyRows& add(const std::optional<double>& v) { return v ? add(number(*v)) : null(); }
    bool empty() const { return lines_.empty() && column_ == 0; }

    // libpqxx 6's tablewriter takes the lines as they are (its stream_to only tuples).
    void run(pqxx::transaction_base& w) {
        flush();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        pqxx::tablewriter copy(w, table_, columns_.begin(), columns_.end());
        for (const std::string& l : lines_) copy.write_raw_line(l);
        copy.complete();
#pragma GCC diagnostic pop
    }

private:
    std::string table_;
    std::vector<std::string> columns_;
    std::vector<std::string> lines_;
    std::string line_;
    std::size_t column_ = 0;

    void next() {
        if (column_ == columns_.size()) flush();
        if (column_++) line_ += '\t';
    }
    void flush() {
        if (column_ == 0) return;
        lines_.push_back(std::move(line_));
        line_.clear();
        column_ = 0;
    }
};

// An array literal of the texts (each quoted), for a parameter cast to text[] or bigint[].
inline std::string textArray(const std::vector<std::string>& values) {
    std::string a = "{";
    for (const std::string& v : values) {
        if (a.size() > 1) a += ',';
        a += '"';
        for (char c : v) {
            if (c == '"' || c == '\\') a += '\\';
            a += c;
        }
        a += '"';
    }
    return a + "}";
}

inline std::string hexBytes(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\\x";
    out.reserve(2 + 2 * bytes.size());
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace receiver::postgres
