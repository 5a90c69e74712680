// An HTML page: the fixed skeleton of <html> with a <head> holding
// <meta charset="UTF-8"> and an empty <body>, to which callers add content,
// rendered after "<!DOCTYPE html>". See html/node.hpp for the rendering rules
// (no escaping, no void elements, no whitespace).
#pragma once

#include "html/node.hpp"

#include <expected>
#include <string>

namespace brenvale::html {

class HtmlDocument {
public:
    // The skeleton: html > (head > meta charset="UTF-8"), body.
    HtmlDocument();

    // The head and body elements, for adding content. Calling these on a
    // moved-from document is a programming error and aborts.
    [[nodiscard]] HtmlNode& head() noexcept;
    [[nodiscard]] const HtmlNode& head() const noexcept;
    [[nodiscard]] HtmlNode& body() noexcept;
    [[nodiscard]] const HtmlNode& body() const noexcept;
    [[nodiscard]] const HtmlNode& root() const noexcept { return root_; }

    // Appends "<!DOCTYPE html>" and the rendered root element to `out`.
    void render(std::string& out) const;
    // Streams the same bytes to `sink`; the first failed write is returned.
    [[nodiscard]] std::expected<void, std::string> render(HtmlSink& sink) const;
    // The rendered page as one text, allocated once at its exact size.
    [[nodiscard]] std::string render() const;

private:
    HtmlNode root_;
};

} // namespace brenvale::html
