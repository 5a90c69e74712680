// MIME types by extension: the type's text forms agree, and only the last
// file name counts (a leading directory, a trailing "/" or "/." change
// nothing).
#include "fuzz_check.hpp"
#include "handler/mime.hpp"

#include <string>

namespace {

using namespace brenvale;
using fuzz::check;

// The text of a lookup result, or its error text after a "!".
std::string outcome(std::string_view path) {
    auto type = handler::mime_for_path(path);
    if (!type)
        return "!" + type.error();
    check(!type->top_type.empty() && !type->sub_type.empty(), "a type has a top type and a subtype");
    std::string text = type->text();
    std::string appended = "x";
    type->append_to(appended);
    check(appended.substr(1) == text, "append_to appends the text form");
    check(text == std::string(type->top_type) + "/" + std::string(type->sub_type), "the text is top/sub");
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(fuzz::as_text(data, size));
    const std::string result = outcome(path);
    check(result != "!Malformatted mime type", "no table entry is malformed");
    check(!result.starts_with("!") || result == "!Unknown extension",
          "the only lookup failure is an unknown extension");
    check(outcome(path + "/") == result, "a trailing '/' changes nothing");
    check(outcome(path + "/.") == result, "a trailing \"/.\" changes nothing");
    check(outcome("d/" + path) == result, "a leading directory changes nothing");
    return 0;
}
