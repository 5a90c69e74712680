#include "handler/static_files.hpp"

#include "http/response.hpp"
#include "log/logger.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/path.hpp"
#include "os/working_directory.hpp"
#include "handler/conditional.hpp"
#include "handler/detail/error_answer.hpp"
#include "handler/header_rules.hpp"
#include "handler/indexing.hpp"
#include "handler/mime.hpp"
#include "handler/open_file_cache.hpp"
#include "handler/uploads.hpp"
#include "text/decimal.hpp"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvale::handler {
namespace {

// A request for part of a file is answered from the file's current
// metadata, not from the cache's window, unless the cache keeps the file's
// bytes: a client that joins the part to one it has (If-Range, RFC 9110
// 13.1.5) must not get bytes of a file rewritten in place under validators
// of the version before. Kept bytes and the metadata they were kept with
// are of one moment, and agree.
bool wants_current_metadata(const http::Request& request) {
    return request.headers.contains("Range") || request.headers.contains("If-Range");
}

OpenFileCache::Lookup look_up_for(const http::Request& request, OpenFileCache& cache, const std::string& name) {
    OpenFileCache::Lookup found = cache.look_up(name);
    if (found.fd && !found.fd->bytes && wants_current_metadata(request))
        found = cache.look_up(name, true);
    return found;
}

// The metadata of `name` as the cache gives it (within its window, without a
// stat), kept in `context` for the file handler of the same request. A
// temporary upload name counts as missing.
bool stat_regular_file(const http::Request& request, RequestContext& context, OpenFileCache& cache,
                       std::string name, std::optional<std::string_view> mapped_from) {
    RequestContext::NameStat& noted = context.stat.emplace();
    noted.name = std::move(name);
    if (mapped_from)
        noted.mapped_from.emplace(*mapped_from);
    if (names_upload_temp_file(noted.name)) {
        noted.error = ENOENT;
    } else {
        OpenFileCache::Lookup found = look_up_for(request, cache, noted.name);
        noted.error = found.error;
        noted.st = found.st;
        noted.fd = std::move(found.fd);
    }
    return noted.error == 0 && S_ISREG(noted.st.st_mode);
}

// The file a request names, open for the answer.
struct OpenedFile {
    OpenFileCache::SharedFd fd;
    struct stat st {};
    bool directory = false;
    std::optional<ByteRange> range;
};

// A small file kept while it was still changing is given its bytes once it
// has settled: the cache's entry is replaced by one on a second descriptor
// of the same file, holding them. Once for each such file.
void keep_settled_content(OpenFileCache& cache, const std::string& name, OpenedFile& file) {
    if (file.fd->bytes || !S_ISREG(file.st.st_mode) || file.st.st_size <= 0 ||
        static_cast<std::uint64_t>(file.st.st_size) > KeptFile::kKeptBytes)
        return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (!KeptFile::wants_content(file.st, now))
        return;
    // Read before the bytes: a forget() of the name after it keeps them out.
    const std::uint64_t generation = cache.generation(name);
    const int second = ::fcntl(file.fd->get(), F_DUPFD_CLOEXEC, 0);
    if (second < 0)
        return;
    KeptFile kept = KeptFile::with_small_content(second, file.st, now);
    if (!kept.bytes)
        return;
    try {
        file.fd = std::make_shared<const KeptFile>(std::move(kept));
    } catch (const std::bad_alloc&) {
        return;
    }
    cache.store(name, file.st, file.fd, generation);
}

// Sets the validators of a regular file: the kept file's, formatted when it
// was opened for the same metadata, or formatted now.
void set_file_validators(http::Request& request, const OpenFileCache::SharedFd& kept, const Validators& validators) {
    if (kept && kept->validators)
        set_validators(request, *kept->validators);
    else
        set_validators(request, validators);
}

// The steps of prepare_file_response, keeping the file open. `name` is the
// mapped path; `noted`, when given, is its metadata as an earlier step of
// the request found it.
std::expected<void, std::string> prepare(http::Request& request, const RequestContext::NameStat* noted,
                                         OpenFileCache& cache, const std::string& name, OpenedFile& file) {
    // A file being uploaded is not there for any client.
    if (names_upload_temp_file(name)) {
        request.status = 404;
        return {};
    }
    // The metadata an earlier step of this request noted for the same name
    // (the extension fallback's), else the cache's.
    struct stat st;
    int error;
    if (noted) {
        st = noted->st;
        error = noted->error;
        file.fd = noted->fd;
    } else {
        OpenFileCache::Lookup found = look_up_for(request, cache, name);
        st = found.st;
        error = found.error;
        file.fd = std::move(found.fd);
    }
    if (error != 0) {
        // As opening the file would decide: 403 for a permission denial on
        // the way, 404 for everything else.
        request.status = detail::status_for_errno(error, request.path);
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        file.fd.reset();
        file.directory = true;
        request.set_header("Content-Type", "text/html");
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        // RFC 9110 13.2.2, decided on the metadata alone: a 304 or a 412
        // needs no descriptor. Either carries the validators; a 304 carries
        // no Content-Type or Content-Length (RFC 9110 15.4.5).
        const Validators validators = Validators::of(st);
        switch (evaluate_read_preconditions(request.headers, validators)) {
        case ReadOutcome::NotModified:
            request.status = 304;
            set_file_validators(request, file.fd, validators);
            return {};
        case ReadOutcome::PreconditionFailed:
            request.status = 412;
            set_file_validators(request, file.fd, validators);
            return {};
        case ReadOutcome::Proceed:
            break;
        }
        if (!file.fd)
            file.fd = cache.find(name, st);
    } else {
        file.fd.reset();
    }
    if (file.fd) {
        file.st = st;
        keep_settled_content(cache, name, file);
    } else {
        // Read before the open: a forget() of the name after it keeps this
        // descriptor out of the cache.
        const std::uint64_t generation = cache.generation(name);
        // O_NONBLOCK: opening a FIFO in the tree must not wait for a writer.
        int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            request.status = detail::status_for_errno(errno, request.path);
            return {};
        }
        os::UniqueFd opened(fd);
        if (::fstat(fd, &file.st) != 0)
            return std::unexpected(os::os_error_text(errno));
        // A small settled file's bytes are read now, once for every answer
        // the cache gives from this entry, this one first.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        file.fd = std::make_shared<const KeptFile>(KeptFile::with_small_content(opened.release(), file.st, now));
        if (S_ISDIR(file.st.st_mode)) { // replaced by a directory meanwhile
            file.fd.reset();
            file.directory = true;
            request.set_header("Content-Type", "text/html");
            return {};
        }
        if (S_ISREG(file.st.st_mode))
            cache.store(name, file.st, file.fd, generation);
    }
    if (auto mime = mime_for_path(name)) {
        thread_local std::string type; // reused: most types are too long to fit a string inline
        type.clear();
        mime->append_to(type);
        request.set_header("Content-Type", type);
    }
    const bool regular = S_ISREG(file.st.st_mode);
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    if (regular) {
        char digits[20]; // 2^64 - 1 has 20
        request.set_header("Content-Length",
                           std::string_view(digits, std::to_chars(digits, digits + sizeof digits, size).ptr));
    }
    const Validators validators = Validators::of(file.st);
    if (const std::string* range_value = request.headers.find("Range")) {
        // RFC 9110 13.1.5: an If-Range that does not match sends the whole
        // file; a file without validators matches none.
        const bool range_allowed =
            regular ? if_range_allows(request.headers, validators) : !request.headers.contains("If-Range");
        if (range_allowed)
            file.range = apply_range(request, *range_value, regular ? size : 0);
    }
    // The 416 is an error page, which names no version of the file.
    if (regular && request.status != 416)
        set_file_validators(request, file.fd, validators);
    return {};
}

// Maps the request's path (into `name`) and prepares the answer for it. A
// name that `context` holds for the same path is taken from it, not mapped
// again.
std::expected<void, std::string> map_and_prepare(http::Request& request, RequestContext* context,
                                                 OpenFileCache& cache, std::string& name, OpenedFile& file) {
    RequestContext::NameStat* noted = context && context->stat ? &*context->stat : nullptr;
    if (noted && noted->mapped_from && *noted->mapped_from == request.path) {
        name = std::move(noted->name);
        noted->mapped_from.reset(); // the name has left the context
        return prepare(request, noted, cache, name, file);
    }
    auto mapped = request.local_path();
    if (!mapped)
        return std::unexpected(std::move(mapped.error()));
    name = std::move(*mapped);
    if (noted && noted->name != name)
        noted = nullptr;
    return prepare(request, noted, cache, name, file);
}

// An index page that could not be built: 503 when the server ran out of
// descriptors or memory on the way, else the handler's error (500).
std::expected<void, std::string> index_failed(http::Request& request, IndexError error) {
    if (detail::out_of_resources(error.os_error))
        return detail::answer_error_page(request, detail::status_for_errno(error.os_error, request.path));
    return std::unexpected(std::move(error.text));
}

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// Reads a file that is not a regular file (a FIFO, a device) until it ends or
// would block.
class DescriptorSource final : public http::ByteSource {
public:
    explicit DescriptorSource(OpenFileCache::SharedFd fd) : fd_(std::move(fd)) {}
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
        for (;;) {
            ssize_t n = ::read(fd_->get(), buffer.data(), buffer.size());
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return std::unexpected(os::os_error_text(errno));
        }
    }

private:
    // Shared with the open-file cache: the source may outlive the handler,
    // sending as the client reads.
    OpenFileCache::SharedFd fd_;
};

std::expected<void, std::string> send_file_body(http::Request& request, OpenedFile& file) {
    if (!S_ISREG(file.st.st_mode)) {
        return request.respond_stream(std::make_unique<DescriptorSource>(file.fd));
    }
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    std::uint64_t start = file.range ? file.range->start : 0;
    std::uint64_t length = file.range ? file.range->end - file.range->start : size;
    const std::string* content = file.fd->bytes ? &*file.fd->bytes : nullptr;
    auto sent = request.respond_file(file.fd->get(), start, length, content);
    if (!sent)
        return std::unexpected(std::move(sent.error()));
    if (*sent < length)
        log::log(log::kError, "ERROR: " + request.path + ": file ended after " + text::decimal(*sent) + " of " +
                                  text::decimal(length) + " announced bytes; closing the connection\n");
    return {};
}

} // namespace

bool read_show_hidden(const http::Request& request) {
    const std::string* hidden = request.params.find("hidden");
    return !(hidden && *hidden == "false");
}

void extension_fallback(http::Request& request, RequestContext& context, OpenFileCache& files) {
    auto name = request.local_path();
    if (!name || stat_regular_file(request, context, files, std::move(*name), request.path))
        return;
    // The context stays about the name itself unless a candidate wins.
    std::string candidate;
    for (std::string_view suffix : {std::string_view(".html"), std::string_view(".php")}) {
        candidate.assign(request.path).append(suffix);
        auto mapped = http::map_under_root(candidate);
        if (!mapped)
            continue;
        OpenFileCache::Lookup found = look_up_for(request, files, *mapped);
        if (found.error == 0 && S_ISREG(found.st.st_mode)) {
            context.stat = RequestContext::NameStat{std::move(*mapped), 0, found.st, candidate, std::move(found.fd)};
            request.path = std::move(candidate);
            return;
        }
    }
}

std::expected<void, std::string> root_index_handler(http::Request& request, RequestContext& context,
                                                    OpenFileCache& files, bool send_body) {
    auto root = os::working_directory();
    if (!root)
        return std::unexpected(os::os_error_text(root.error()));
    if (stat_regular_file(request, context, files, **root + "/index.html", std::nullopt))
        request.path = "/index.html";
    return serve_file(request, context, files, send_body);
}

std::expected<std::optional<ByteRange>, std::string> prepare_file_response(http::Request& request,
                                                                           OpenFileCache& files) {
    std::string name;
    OpenedFile file;
    if (auto r = map_and_prepare(request, nullptr, files, name, file); !r)
        return std::unexpected(std::move(r.error()));
    return file.range;
}

std::expected<void, std::string> serve_file(http::Request& request, RequestContext& context, OpenFileCache& files,
                                            bool send_body) {
    std::string name;
    OpenedFile file;
    if (auto r = map_and_prepare(request, &context, files, name, file); !r)
        return std::unexpected(std::move(r.error()));
    if (context.header_rules && !file.directory && takes_header_rules(request.status))
        apply_header_rules(*context.header_rules, request);
    if (request.status == 304)
        return request.send_head();
    if (!is_success(request.status))
        return detail::answer_error_page(request, request.status);
    if (file.directory) {
        // HEAD builds the page too, to announce its length.
        auto page = render_directory_index(name, read_show_hidden(request));
        if (!page)
            return index_failed(request, std::move(page.error()));
        if (send_body)
            return request.respond_owned(std::move(*page));
        request.set_header("Content-Length", text::decimal(page->size()));
        return request.send_head();
    }
    if (!send_body) // the file's (or the range's) "Content-Length" is set
        return request.send_head();
    return send_file_body(request, file);
}

} // namespace brenvale::handler
