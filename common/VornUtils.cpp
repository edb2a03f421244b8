/*
 * Small shared helpers: widening bytes to wide text and converting back through UTF-8, trimming
 * and replacing in strings, timeval arithmetic, a process id kept across calls and dropped in
 * forked children, splitting a URL into its parts, finding the host's domain in a resolver file,
 * and opening and reading regular files with a size cap. Most functions stand alone: fromUtf
 * encodes through appendUtf8, resolveFQDN and getSystemSpec widen their text with toUtf and trim
 * it with strRTrim, and readRegularFile opens through openRegularFile. Apart from the kept process
 * id and resolveFQDN's two compiled patterns, nothing is kept between calls.
 */
#include "common/VornUtils.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <boost/regex.hpp>

namespace vorn {

// ---- Text conversion ------------------------------------------------------

std::wstring toUtf(const std::string& text)
{
    // Each byte becomes the wide character with the same value, 0 to 255, so the text is read as
    // Latin-1 and not decoded as UTF-8: a two-byte UTF-8 sequence yields two wide characters.
    std::wstring out;
    out.reserve(text.size());
    for (unsigned char c : text)
        out.push_back(static_cast<wchar_t>(c));
    return out;
}

std::wstring toUtf(const char* text)
{
    // A null pointer gives an empty string.
    if (text == nullptr)
        return std::wstring();
    return toUtf(std::string(text));
}

void appendUtf8(std::string& out, uint32_t cp)
{
    // Encodes without checking: surrogates and values above 0x10FFFF are written as given, so
    // callers filter them first, as fromUtf does. Example: 0x7FF, the largest two-byte value,
    // gives 0xDF (0xC0 | 0x1F) and 0xBF (0x80 | 0x3F).
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t utf8CutLength(const std::string& text, std::size_t limit)
{
    // Returns a length of at most `limit` that does not end inside a UTF-8 sequence, by stepping
    // back over up to three continuation bytes from `limit`.
    if (text.size() <= limit)
        return text.size();
    // E.g. limit 5, with text[5] a continuation byte and text[4] a lead byte, gives 4; if
    // text[limit] starts a character, limit itself is returned. text[cut] is in range because text
    // is longer than limit.
    std::size_t cut = limit;
    while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    // Still on a continuation byte after three steps back, or at the start, means the bytes are
    // not well-formed UTF-8, and the cut stays at `limit`.
    return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 ? limit : cut;
}

std::string fromUtf(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const uint32_t v = static_cast<uint32_t>(wc);
        // Surrogates and values past 0x10FFFF are dropped, not replaced; a negative wchar_t
        // converts to a large unsigned value and is dropped too.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            continue;
        appendUtf8(out, v);
    }
    return out;
}

std::wstring fromUtf8(const std::string& text)
{
    // Malformed input never fails the call: each bad spot becomes U+FFFD and decoding goes on.
    static const wchar_t replacement = 0xFFFD;
    std::wstring out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        size_t len;
        uint32_t v;
        uint32_t min;
        // C0 and C1 are left out as leads because they could only start overlong two-byte forms;
        // F5 to FF and stray continuation bytes fall to the replacement branch below.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2; v = c & 0x1F; min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3; v = c & 0x0F; min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4; v = c & 0x07; min = 0x10000;
        } else {
            out.push_back(replacement);
            ++i;
            continue;
        }
        // A sequence that runs past the end of the text is malformed too; its remaining bytes are
        // then handled one at a time.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                v = (v << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms (a value below the smallest that needs this length), values past
        // 0x10FFFF and surrogates; e.g. E0 80 80 decodes to 0, below 0x800, giving U+FFFD, and
        // each of its two continuation bytes then gives another.
        if (ok && (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)))
            ok = false;
        if (!ok) {
            // Skip only the lead byte so a following valid sequence survives.
            out.push_back(replacement);
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(v));
        i += len;
    }
    return out;
}

// ---- Strings ----------------------------------------------------------------

namespace {

template <typename S>
void rtrim(S& text, const S& set)
{
    // `set` lists the characters to strip, in any order; text made only of them becomes empty.
    const typename S::size_type pos = text.find_last_not_of(set);
    if (pos == S::npos)
        text.clear();
    else
        text.erase(pos + 1);
}

template <typename S>
void ltrim(S& text, const S& set)
{
    const typename S::size_type pos = text.find_first_not_of(set);
    if (pos == S::npos)
        text.clear();
    else
        text.erase(0, pos);
}

template <typename S>
bool replaceFirst(S& text, const S& what, const S& with)
{
    // Only the first occurrence is replaced; an empty `what` is found at 0, so `with` is inserted
    // at the front and true is returned.
    const typename S::size_type pos = text.find(what);
    if (pos == S::npos)
        return false;
    text.replace(pos, what.size(), with);
    return true;
}

} // namespace

void strRTrim(std::string& text, const std::string& set)
{
    // An empty set leaves the text unchanged.
    if (!set.empty())
        rtrim(text, set);
}

void strRTrim(std::wstring& text, const std::wstring& set)
{
    if (!set.empty())
        rtrim(text, set);
}

void strLTrim(std::string& text, const std::string& set)
{
    if (!set.empty())
        ltrim(text, set);
}

void strLTrim(std::wstring& text, const std::wstring& set)
{
    if (!set.empty())
        ltrim(text, set);
}

void strTrim(std::string& text, const std::string& set)
{
    strRTrim(text, set);
    strLTrim(text, set);
}

void strTrim(std::wstring& text, const std::wstring& set)
{
    strRTrim(text, set);
    strLTrim(text, set);
}

bool strReplace(std::string& text, const std::string& what, const std::string& with)
{
    return replaceFirst(text, what, with);
}

bool strReplace(std::wstring& text, const std::wstring& what, const std::wstring& with)
{
    return replaceFirst(text, what, with);
}

void dropByteOrderMark(std::string& bytes)
{
    // compare() on a string shorter than three bytes yields nonzero, so short input is left alone;
    // only one leading mark is removed.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
}

bool strStartsWith(const std::string& text, const std::string& prefix)
{
    // An empty prefix always gives true; compare() at position 0 never throws, even on shorter
    // text.
    return text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size();
}

bool strStartsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size();
}

bool strEndsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first so text.size() - suffix.size() cannot wrap.
    if (suffix.size() > text.size())
        return false;
    return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void toLower(std::string& text)
{
    // Each byte is mapped on its own by the current C locale, so a multi-byte UTF-8 character is
    // never changed as a whole.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void toUpper(std::string& text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void toLower(std::wstring& text)
{
    for (wchar_t& c : text) {
        const uint32_t v = static_cast<uint32_t>(c);
        // Only values up to 0xFF go to the narrow tolower(), which keeps its argument in range;
        // other characters are left as they are.
        if (v <= 0xFF)
            c = static_cast<wchar_t>(std::tolower(static_cast<int>(v)));
    }
}

void toUpper(std::wstring& text)
{
    for (wchar_t& c : text) {
        const uint32_t v = static_cast<uint32_t>(c);
        if (v <= 0xFF)
            c = static_cast<wchar_t>(std::toupper(static_cast<int>(v)));
    }
}

// ---- Time and process ---------------------------------------------------------

int getTimeOfDay(timeval* tv)
{
    // Wall-clock time, so a clock change between two readings moves their difference.
    return gettimeofday(tv, nullptr);
}

void timeDiff(const timeval& start, const timeval& end, timeval& result)
{
    result.tv_sec = 0;
    result.tv_usec = 0;
    // Subtracts with a borrow: start 1.900000 s and end 3.100000 s give usec 100000 - 900000 +
    // 1000000 = 200000 and sec 1, i.e. 1.2 s. For normalised inputs an end before the start gives
    // a negative tv_sec with tv_usec still in range.
    int64_t sec = static_cast<int64_t>(end.tv_sec) - static_cast<int64_t>(start.tv_sec);
    int64_t usec;
    if (end.tv_usec < start.tv_usec) {
        usec = static_cast<int64_t>(end.tv_usec) - start.tv_usec + 1000000;
        sec -= 1;
    } else {
        usec = static_cast<int64_t>(end.tv_usec) - start.tv_usec;
    }
    // Carries a surplus second when an input held more than a million microseconds.
    if (usec > 1000000) {
        usec -= 1000000;
        sec += 1;
    }
    result.tv_sec = static_cast<time_t>(sec);
    result.tv_usec = static_cast<suseconds_t>(usec);
}

uint64_t toMilliseconds(const timeval& tv)
{
    // Signed arithmetic first: a negative time (the clock stepped back between
    // two readings) must not wrap to a huge unsigned duration.
    const int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
    // Sub-millisecond parts are truncated: 1 s and 999 µs gives 1000.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t toMicroseconds(const timeval& tv)
{
    // The same clamp at zero, keeping whole microseconds.
    const int64_t us = static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
    return us < 0 ? 0 : static_cast<uint64_t>(us);
}

namespace {

// Every capture event and every log line asks for the process id; it is
// read from the kernel once and then kept. A forked child must not go on
// reporting its parent's id (PHP-FPM and Apache fork their workers after the
// extension is loaded), so the child side of fork() drops the kept value and
// the child reads its own at its next call. 0 means "not read yet".
std::atomic<pid_t> cachedPid{0};

void forgetPidInChild()
{
    // Runs in the child right after fork(), through the handler getProcessID registers.
    cachedPid.store(0, std::memory_order_relaxed);
}

} // namespace

pid_t getProcessID()
{
    // Registered once, before the first value is kept, so no fork can come
    // between keeping a value and being told to drop it.
    static const bool forkHandlerRegistered =
        pthread_atfork(nullptr, nullptr, &forgetPidInChild) == 0;
    // Relaxed order is enough: a thread that still sees 0 just asks getpid() and stores the same
    // value.
    pid_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid != 0)
        return pid;
    pid = getpid();
    // Without a fork handler a kept value could outlive a fork: ask every time.
    if (forkHandlerRegistered)
        cachedPid.store(pid, std::memory_order_relaxed);
    return pid;
}

pid_t getParentProcessID()
{
    // Read fresh on each call, since the parent changes when the process is re-parented.
    return getppid();
}

// ---- System and URL -----------------------------------------------------------

Uri parseURL(const std::wstring& url)
{
    Uri uri;
    if (url.empty())
        return uri;
    const size_t npos = std::wstring::npos;
    const size_t len = url.size();

    const size_t queryPos = url.find(L'?');
    const size_t queryStart = queryPos == npos ? len : queryPos;

    // Only a "://" before the query introduces a protocol: a colon inside the
    // query ("/r?u=http://b/c") belongs to the query.
    size_t hostStart = 0;
    const size_t colon = url.find(L':');
    // len - colon > 3 demands at least one character after "://"; "h:80/x" has no "://", so
    // protocol stays empty and "h" is the host with port "80".
    if (colon != npos && colon < queryStart && len - colon > 3 && url.compare(colon, 3, L"://") == 0) {
        uri.protocol = url.substr(0, colon);
        hostStart = colon + 3;
    }
    if (hostStart > queryStart)
        hostStart = queryStart;

    // A "/" inside the query is not the path.
    size_t slash = url.find(L'/', hostStart);
    if (slash != npos && slash > queryStart)
        slash = npos;
    const size_t pathStart = slash == npos ? len : slash;
    // Without a path the host runs to the query or the end, e.g. "example.com?q" gives host
    // "example.com" and no path; "/a/b" gives an empty host, the slash being at 0.
    const size_t hostEnd = slash != npos ? pathStart : queryStart;

    size_t portColon = url.find(L':', hostStart);
    if (portColon != npos && portColon >= hostEnd)
        portColon = npos;

    uri.host = url.substr(hostStart, (portColon != npos ? portColon : hostEnd) - hostStart);
    if (portColon != npos) {
        const size_t portEnd = slash != npos ? pathStart : queryStart;
        uri.port = url.substr(portColon + 1, portEnd - (portColon + 1));
    }
    if (slash != npos) {
        uri.path = url.substr(pathStart, queryStart - pathStart);
        uri.collapsedPath = uri.path;
    }
    if (queryPos != npos)
        uri.query = url.substr(queryPos);
    return uri;
}

std::wstring resolveFQDN(const std::wstring& hostname)
{
    return resolveFQDN(hostname, "/etc/resolv.conf");
}

std::wstring resolveFQDN(const std::wstring& hostname, const std::string& resolverFile)
{
    // Compiled once, on the first call; regex_match needs the whole line, so the keyword must open
    // it, with optional spaces or tabs before the captured rest.
    static const boost::wregex domainRe(L"domain[ \t]*(.*)", boost::regex::perl);
    static const boost::wregex searchRe(L"search[ \t]*(.*)", boost::regex::perl);
    // Resolver files are a few lines long; reading is capped so that a
    // strange file cannot make us allocate without bound.
    static const std::streamsize maxBytes = 1024 * 1024;

    std::wstring result = hostname;
    std::ifstream in(resolverFile.c_str(), std::ios::in | std::ios::binary);
    // An unreadable file returns the hostname unchanged.
    if (!in.is_open())
        return result;
    // Allocates the full cap up front, then shrinks to the bytes actually read.
    std::string content(static_cast<size_t>(maxBytes), '\0');
    in.read(&content[0], maxBytes);
    content.resize(static_cast<size_t>(in.gcount()));

    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        // Lines are split on "\n" only and widened byte for byte, so a "\r" stays at the line end
        // until the trim below.
        const std::wstring line = toUtf(content.substr(start, end - start));
        start = end + 1;
        boost::wsmatch m;
        bool matched = false;
        try {
            // The first line starting with either keyword wins, whichever comes first in the file,
            // and a search line's whole list, spaces included, is appended; an exception from the
            // matcher counts as no match.
            matched = boost::regex_match(line, m, domainRe) || boost::regex_match(line, m, searchRe);
        } catch (const std::exception&) {
            matched = false;
        }
        if (matched) {
            result += L".";
            result += m[1].str();
            strRTrim(result, L"\n\r \t");
            break;
        }
    }
    return result;
}

std::wstring getSystemSpec()
{
    // Only the first output line, at most 511 bytes, is kept; a failed popen or no output gives an
    // empty string.
    FILE* pipe = popen("/bin/uname -a", "r");
    if (pipe == nullptr)
        return std::wstring();
    char buf[512];
    std::memset(buf, 0, sizeof(buf));
    if (fgets(buf, sizeof(buf), pipe) == nullptr)
        buf[0] = '\0';
    std::string line(buf);
    strRTrim(line, " \n\r\t");
    pclose(pipe);
    return toUtf(line);
}

RegularFile openRegularFile(const std::string& path, int flags, mode_t mode)
{
    RegularFile file;
    int fd;
    do {
        // O_NONBLOCK keeps the open from waiting on a FIFO with no writer and does not affect
        // reads from a regular file; O_CLOEXEC keeps the descriptor from passing through exec. The
        // open is retried while a signal interrupts it.
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        file.error = errno;
        return file;
    }
    // A failed fstat is reported the same as a file that is not regular, with `error` left unset;
    // the descriptor is closed, so only a regular file's descriptor is handed back, and the caller
    // must close it.
    if (::fstat(fd, &file.st) != 0 || !S_ISREG(file.st.st_mode)) {
        ::close(fd);
        file.notRegular = true;
        return file;
    }
    file.fd = fd;
    return file;
}

FileRead readRegularFile(const std::string& path, std::size_t limit, std::string& content, bool& truncated,
                         int* error)
{
    content.clear();
    truncated = false;
    // `error` is optional; when given, it stays 0 unless opening or reading failed.
    if (error != nullptr)
        *error = 0;
    const RegularFile file = openRegularFile(path, O_RDONLY);
    if (file.fd < 0) {
        if (error != nullptr)
            *error = file.error;
        return file.notRegular ? FileRead::NotRegularFile : FileRead::CannotOpen;
    }
    const int fd = file.fd;
    // One byte past the limit tells a file of exactly `limit` bytes from a
    // larger one.
    const std::size_t want = limit + 1;
    content.assign(want, '\0');
    std::size_t got = 0;
    bool failed = false;
    // Reads until `want` bytes or end of file; an interrupted read is retried, any other error
    // stops the loop. Example with limit 4: a 10-byte file reads 5 bytes and is cut to 4 with
    // truncated set, while a 4-byte file ends at 4 with truncated false.
    while (got < want) {
        const ssize_t n = ::read(fd, &content[got], want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = true;
            if (error != nullptr)
                *error = errno;
        }
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // On a read error the partial bytes are discarded, so content is empty whenever ReadError is
    // returned.
    if (failed) {
        content.clear();
        return FileRead::ReadError;
    }
    content.resize(got);
    if (content.size() > limit) {
        content.resize(limit);
        truncated = true;
    }
    return FileRead::Ok;
}

} // namespace vorn
