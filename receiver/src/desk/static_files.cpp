// Styles and scripts served from the program's own assets.
#include "desk/static_files.h"

#include <map>

#include "desk/assets.h"
#include "desk/replies.h"

namespace receiver {
namespace {

// Serves assets by name, with this table deciding both which extensions may go out and their
// content type. It is built at the first call and only read afterwards.
const std::map<std::string, std::string>& staticTypes() {
    static const std::map<std::string, std::string> types = {
        {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"}};
    return types;
}

}  // namespace

DeskResponse staticFile(const std::string& name, int maxAgeSec) {
    const Asset* a = name.find('.') == std::string::npos ? nullptr : findAsset(name);
    // The last dot counts, so "a.min.js" is looked up as ".js". The test for a dot above keeps
    // substr from being given npos, which would throw.
    auto type = a ? staticTypes().find(name.substr(name.rfind('.'))) : staticTypes().end();
    if (!a || type == staticTypes().end()) return plainText(404, "找不到這個檔案。\n");
    DeskResponse r;
    r.contentType = type->second;
    r.body = std::string(a->data);
    r.headers.emplace_back("Cache-Control", "public, max-age=" + std::to_string(maxAgeSec) + ", immutable");
    return r;
}

}  // namespace receiver
