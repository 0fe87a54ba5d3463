// Location databases a test writes itself with libloc's own writer: the autonomous systems
// with their names, and networks with an AS, a country or both.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libloc/as.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
#include <libloc/writer.h>
}

namespace receiver::test {

struct As {
    std::uint32_t number;
    const char* name;
};
struct Net {
    const char* cidr;
    std::uint32_t asn;   // 0: none
    const char* country; // "": none
};

// Writes a location database to path (through a file beside it, renamed over path, as
// `location update` replaces the file).
inline void writeDatabase(const std::filesystem::path& path, const char* vendor, const std::vector<As>& ases,
                   const std::vector<Net>& networks) {
    loc_ctx* ctx = nullptr;
    loc_writer* writer = nullptr;
    if (loc_new(&ctx) != 0 || loc_writer_new(ctx, &writer, nullptr, nullptr) != 0)
        throw std::runtime_error("libloc writer");
    loc_writer_set_vendor(writer, vendor);
    for (const As& a : ases) {
        loc_as* as = nullptr;
        if (loc_writer_add_as(writer, &as, a.number) != 0)
            throw std::runtime_error("libloc add_as");
        loc_as_set_name(as, a.name);
        loc_as_unref(as);
    }
    for (const Net& n : networks) {
        loc_network* network = nullptr;
        if (loc_writer_add_network(writer, &network, n.cidr) != 0)
            throw std::runtime_error(std::string("libloc add_network ") + n.cidr);
        if (n.asn)
            loc_network_set_asn(network, n.asn);
        if (*n.country)
            loc_network_set_country_code(network, n.country);
        loc_network_unref(network);
    }
    const std::filesystem::path part = path.string() + ".part";
    std::FILE* f = std::fopen(part.c_str(), "w");
    if (!f || loc_writer_write(writer, f, LOC_DATABASE_VERSION_1) != 0)
        throw std::runtime_error("libloc write");
    std::fclose(f);
    loc_writer_unref(writer);
    loc_unref(ctx);
    std::filesystem::rename(part, path);
}

}  // namespace receiver::test
