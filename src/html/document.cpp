/*
 * Builds an HTML page as a node tree whose root has exactly two children, and renders it behind a
 * doctype. The constructor fixes their order, head then body, and the accessors depend on it by
 * index. The render overloads emit the same bytes and leave the elements to the root node.
 */
#include "html/document.hpp"

#include <cstdlib>
#include <string_view>

namespace brenvale::html {
namespace {

constexpr std::string_view kDoctype = "<!DOCTYPE html>";

// The root is private and only ever given head and body, so they are missing
// only from a moved-from document.
void require_skeleton(const HtmlNode& root) noexcept {
    if (root.children().size() != 2)
        std::abort();
}

} // namespace

HtmlDocument::HtmlDocument() : root_("html") {
    HtmlNode meta("meta");
    meta.set_attribute("charset", "UTF-8");
    // Room for both children up front means appending body does not reallocate and move head.
    root_.reserve_children(2);
    root_.append_child(HtmlNode("head")).append_child(std::move(meta));
    root_.append_child(HtmlNode("body"));
}

HtmlNode& HtmlDocument::head() noexcept {
    require_skeleton(root_);
    return root_.children()[0];
}
const HtmlNode& HtmlDocument::head() const noexcept {
    require_skeleton(root_);
    return root_.children()[0];
}
HtmlNode& HtmlDocument::body() noexcept {
    require_skeleton(root_);
    return root_.children()[1];
}
const HtmlNode& HtmlDocument::body() const noexcept {
    require_skeleton(root_);
    return root_.children()[1];
}

void HtmlDocument::render(std::string& out) const {
    out.append(kDoctype);
    root_.render(out);
}

std::expected<void, std::string> HtmlDocument::render(HtmlSink& sink) const {
    if (auto written = sink.write(kDoctype); !written)
        return written;
    return root_.render(sink);
}

std::string HtmlDocument::render() const {
    std::string out;
    // The bare skeleton needs 15 + 68 = 83 bytes, so appending below never regrows the buffer.
    out.reserve(kDoctype.size() + root_.rendered_size());
    render(out);
    return out;
}

} // namespace brenvale::html
