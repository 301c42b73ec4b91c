// The URL parser: a state machine over the bytes of the (cleaned) input. Every decision is
// on ASCII, so reading UTF-8 byte by byte gives the same result as reading code points, and
// encoding non-ASCII bytes one by one is encoding their code points.

#include "base/try.hpp"
#include "url/query_encoder.hpp"
#include "url/url.hpp"

#include <cstddef>

namespace tessalytack::url {

namespace {

// Fills a Url from address text and an optional base. parse_into builds a Parser, whose run cleans
// the text and hands step one byte at a time, then the end mark; step acts on the current state,
// writes finished parts into the Url and picks the next state. A state that meets a byte meant for
// its successor moves the cursor back, so the loop offers that byte again. Unfinished parts gather
// in one shared buffer, which is emptied between states, except when a drive letter passes from
// the file host to the path.
constexpr int eof = -1;

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Takes an int so that eof can be tested like a byte; it is neither a letter nor a digit.
constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// The form with ":" is the one that path_step stores, so stored paths are tested with this and raw
// input with the looser test above.
bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

// The two characters must be a whole segment: "C:/x" and "C:?q" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2)))
    return false;
  if (text.size() == 2)
    return true;
  const char third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// lower has to be lower-case already, since just text is folded.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size())
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (to_lower(text[i]) != lower[i])
      return false;
  }
  return true;
}

// A percent-encoded dot counts as a dot, so "%2E" cannot slip into the path as a name of its own.
bool is_single_dot_segment(std::string_view segment) { return segment == "." || equals_ignoring_case(segment, "%2e"); }

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

// Work buffers kept per thread, so that parsing many addresses reuses their capacity.
struct WorkBuffers {
  std::string cleaned;
  std::string buffer;
};

WorkBuffers& work_buffers() {
  thread_local WorkBuffers buffers;
  return buffers;
}

} // namespace

class Parser {
public:
  Parser(Url& url, const Url* base, const QueryEncoder* encoder)
      : url_(url), base_(base), encoder_(encoder), cleaned_(work_buffers().cleaned), buffer_(work_buffers().buffer) {
    cleaned_.clear();
    buffer_.clear();
  }

  std::expected<void, ParseError> run(std::string_view raw);

private:
  // The cast to unsigned char keeps byte 0xFF at 255; as a signed char it could equal eof and end
  // the input early.
  int at(std::ptrdiff_t index) const {
    return index >= 0 && static_cast<size_t>(index) < input_.size() ? static_cast<unsigned char>(input_[index]) : eof;
  }
  // What follows the current byte.
  std::string_view remaining() const {
    const auto next = static_cast<size_t>(pointer_ + 1);
    return next < input_.size() ? input_.substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    const auto here = static_cast<size_t>(pointer_);
    return here < input_.size() ? input_.substr(here) : std::string_view();
  }

  // A path that is not opaque is one string with "/" in front of each segment, so it is either
  // empty or starts with "/".
  std::string_view first_segment() const {
    if (url_.path_.empty())
      return {};
    const std::string_view rest = std::string_view(url_.path_).substr(1);
    return rest.substr(0, rest.find('/'));
  }
  void append_segment(std::string_view segment) {
    url_.path_.push_back('/');
    url_.path_.append(segment);
  }
  // Removes the last segment with its "/": "/a/b" becomes "/a", and "/a" becomes empty. The drive
  // of a file path stays, so ".." cannot climb above "/C:".
  void shorten_path() {
    // A path of one segment has its only "/" in front.
    if (url_.scheme_ == "file" && url_.path_.rfind('/') == 0 && is_normalized_windows_drive_letter(first_segment()))
      return;
    const size_t slash = url_.path_.rfind('/');
    if (slash != std::string::npos)
      url_.path_.resize(slash);
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_type_ = base_->host_type_;
    url_.port_ = base_->port_;
  }
  // The flag is kept apart from the text, so an address ending in "?" has a query that is present
  // but empty.
  void start_query() {
    url_.has_query_ = true;
    url_.query_.clear();
  }
  void start_fragment() {
    url_.has_fragment_ = true;
    url_.fragment_.clear();
  }
  // "?" starts the query and "#" the fragment; answers whether c was one of them.
  bool enter_query_or_fragment(int c) {
    if (c == '?') {
      start_query();
      state_ = State::query;
      return true;
    }
    if (c == '#') {
      start_fragment();
      state_ = State::fragment;
      return true;
    }
    return false;
  }
  void copy_query_from_base() {
    url_.query_ = base_->query_;
    url_.has_query_ = base_->has_query_;
  }
  void drop_query() {
    url_.has_query_ = false;
    url_.query_.clear();
  }
  // Sets both fields together, because the later states rely on special_ matching the scheme.
  void set_scheme(std::string_view scheme) {
    url_.scheme_.assign(scheme);
    url_.special_ = is_special_scheme(scheme);
  }

  std::expected<void, ParseError> step(int c);
  std::expected<void, ParseError> authority_step(int c);
  std::expected<void, ParseError> host_step(int c);
  std::expected<void, ParseError> port_step(int c);
  std::expected<void, ParseError> file_host_step(int c);
  void path_step(int c);
  void query_step(int c);

  Url& url_;
  // Null without a base. The relative states read it unchecked, as they are entered just when it
  // is set.
  const Url* base_;
  const QueryEncoder* encoder_;
  // Both refer to the buffers of the thread, so two Parsers at work on one thread would overwrite
  // each other's text.
  std::string& cleaned_;
  std::string& buffer_;
  // Views either the caller's text or cleaned_, so neither may change while run is at work.
  std::string_view input_;
  // Signed, since stepping back from the first byte leaves it at -1 until the loop adds one.
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::scheme_start;
  bool at_sign_seen_ = false;
  // Set between "[" and "]", where a colon belongs to an IPv6 address and does not start a port.
  bool inside_brackets_ = false;
  // The first ":" of the credentials ends the user name; in "a:b:c@h" the second one is part of
  // the password.
  bool password_token_seen_ = false;
};

std::expected<void, ParseError> Parser::run(std::string_view raw) {
  // The target is emptied before the input and the base are read, so neither may live in this same
  // Url.
  url_.clear();
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
    raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
    raw.remove_suffix(1);
  const bool has_tab_or_newline = raw.find_first_of("\t\n\r") != std::string_view::npos;
  const bool valid = is_valid_utf8(raw);
  // Dropping a tab first could join the two halves of a split character: C3, tab, A9 would turn
  // into one valid letter instead of two U+FFFD. Input that needs no change is viewed without a
  // copy.
  if (has_tab_or_newline || !valid) {
    // Bytes are read as text first (invalid UTF-8 as U+FFFD), then tabs and breaks dropped.
    if (valid)
      cleaned_.assign(raw);
    else
      append_utf8_repaired(cleaned_, raw);
    std::erase_if(cleaned_, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    input_ = cleaned_;
  } else {
    input_ = raw;
  }
  // The end is a step of its own, with c as eof, so that the states can finish their parts. The
  // loop stops after it unless the state moved the cursor back, in which case the next state sees
  // eof as well.
  for (pointer_ = 0;; ++pointer_) {
    const int c = at(pointer_);
    TRY(step(c));
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size()))
      break;
  }
  return {};
}

std::expected<void, ParseError> Parser::step(int c) {
  switch (state_) {
  case State::scheme_start:
    if (is_ascii_alpha(c)) {
      buffer_.push_back(to_lower(static_cast<char>(c)));
      state_ = State::scheme;
    } else {
      state_ = State::no_scheme;
      --pointer_;
    }
    return {};

  case State::scheme:
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_.push_back(to_lower(static_cast<char>(c)));
    } else if (c == ':') {
      set_scheme(buffer_);
      buffer_.clear();
      // "file" is special too, so it has to be tested before the branches for special schemes.
      if (url_.scheme_ == "file") {
        state_ = State::file;
      } else if (url_.special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
        state_ = State::special_relative_or_authority;
      } else if (url_.special_) {
        state_ = State::special_authority_slashes;
      } else if (remaining().starts_with('/')) {
        state_ = State::path_or_authority;
        ++pointer_;
      } else {
        url_.opaque_path_ = true;
        state_ = State::opaque_path;
      }
    } else {
      buffer_.clear();
      state_ = State::no_scheme;
      // The text was no scheme after all, as in "a/b". The loop's increment turns -1 into 0, and
      // the input is read again from its start.
      pointer_ = -1;
    }
    return {};

  case State::no_scheme:
    // An opaque path has no segments to resolve against, so such a base accepts nothing but a
    // fragment.
    if (base_ == nullptr || (base_->opaque_path_ && c != '#'))
      return std::unexpected(ParseError::missing_scheme);
    if (base_->opaque_path_ && c == '#') {
      set_scheme(base_->scheme_);
      url_.path_ = base_->path_;
      url_.opaque_path_ = true;
      copy_query_from_base();
      start_fragment();
      state_ = State::fragment;
    } else if (base_->scheme_ != "file") {
      state_ = State::relative;
      --pointer_;
    } else {
      state_ = State::file;
      --pointer_;
    }
    return {};

  case State::special_relative_or_authority:
    if (c == '/' && remaining().starts_with('/')) {
      state_ = State::special_authority_ignore_slashes;
      ++pointer_;
    } else {
      state_ = State::relative;
      --pointer_;
    }
    return {};

  case State::path_or_authority:
    if (c == '/') {
      state_ = State::authority;
    } else {
      state_ = State::path;
      --pointer_;
    }
    return {};

  case State::relative:
    set_scheme(base_->scheme_);
    if (c == '/' || (url_.special_ && c == '\\')) {
      state_ = State::relative_slash;
    } else {
      // Starts from a full copy of the base and then cuts it down. For "c" against "/a/b?q" the
      // query goes, the path shrinks to "/a" and path_step makes it "/a/c"; "?r" keeps the path
      // and replaces just the query, and empty input keeps both.
      copy_authority_from_base();
      url_.path_ = base_->path_;
      copy_query_from_base();
      if (!enter_query_or_fragment(c) && c != eof) {
        drop_query();
        shorten_path();
        state_ = State::path;
        --pointer_;
      }
    }
    return {};

  case State::relative_slash:
    if (url_.special_ && (c == '/' || c == '\\')) {
      state_ = State::special_authority_ignore_slashes;
    } else if (c == '/') {
      state_ = State::authority;
    } else {
      // One slash keeps the authority of the base but not its path, which the path state builds
      // anew.
      copy_authority_from_base();
      state_ = State::path;
      --pointer_;
    }
    return {};

  case State::special_authority_slashes:
    state_ = State::special_authority_ignore_slashes;
    if (c == '/' && remaining().starts_with('/'))
      ++pointer_;
    else
      --pointer_;
    return {};

  case State::special_authority_ignore_slashes:
    if (c != '/' && c != '\\') {
      state_ = State::authority;
      --pointer_;
    }
    return {};

  case State::authority:
    return authority_step(c);
  case State::host:
    return host_step(c);
  case State::port:
    return port_step(c);

  case State::file:
    set_scheme("file");
    // A file URL has a host from the start, though an empty one; the base or file_host_step may
    // replace it.
    url_.host_.clear();
    url_.host_type_ = HostType::empty;
    if (c == '/' || c == '\\') {
      state_ = State::file_slash;
    } else if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.host_type_ = base_->host_type_;
      url_.path_ = base_->path_;
      copy_query_from_base();
      if (!enter_query_or_fragment(c) && c != eof) {
        drop_query();
        // Input that names its own drive, such as "D:/x", replaces the path of the base altogether
        // instead of dropping one segment.
        if (!starts_with_windows_drive_letter(from_pointer()))
          shorten_path();
        else
          url_.path_.clear();
        state_ = State::path;
        --pointer_;
      }
    } else {
      state_ = State::path;
      --pointer_;
    }
    return {};

  case State::file_slash:
    if (c == '/' || c == '\\') {
      state_ = State::file_host;
    } else {
      if (base_ != nullptr && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.host_type_ = base_->host_type_;
        if (!starts_with_windows_drive_letter(from_pointer())) {
          const std::string_view rest = std::string_view(base_->path_).substr(base_->path_.empty() ? 0 : 1);
          const std::string_view base_first = rest.substr(0, rest.find('/'));
          if (!base_->path_.empty() && is_normalized_windows_drive_letter(base_first))
            append_segment(base_first);
        }
      }
      state_ = State::path;
      --pointer_;
    }
    return {};

  case State::file_host:
    return file_host_step(c);

  case State::path_start:
    if (url_.special_) {
      state_ = State::path;
      if (c != '/' && c != '\\')
        --pointer_;
    } else if (!enter_query_or_fragment(c) && c != eof) {
      state_ = State::path;
      if (c != '/')
        --pointer_;
    }
    return {};

  case State::path:
    path_step(c);
    return {};

  case State::opaque_path:
    if (enter_query_or_fragment(c) || c == eof)
      return {};
    if (c == ' ') {
      // A space just before the query or fragment would be lost to trimming when the URL is
      // written and read again, so it is encoded there.
      const std::string_view rest = remaining();
      // Just the last space before "?" or "#" is encoded; in a run of spaces the earlier ones are
      // followed by a space and stay as they are.
      url_.path_.append(rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ");
    } else {
      percent_encode_append(url_.path_, static_cast<char>(c), c0_control_set);
    }
    return {};

  case State::query:
    query_step(c);
    return {};

  case State::fragment:
    if (c != eof)
      percent_encode_append(url_.fragment_, static_cast<char>(c), fragment_set);
    return {};
  }
  return {};
}

std::expected<void, ParseError> Parser::authority_step(int c) {
  if (c == '@') {
    // A further "@" shows that the previous one belonged to the credentials, so it is put back in
    // encoded form: "a@b@h" has the user name "a%40b".
    if (at_sign_seen_)
      buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (char byte : buffer_) {
      if (byte == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      percent_encode_append(password_token_seen_ ? url_.password_ : url_.username_, byte, userinfo_set);
    }
    buffer_.clear();
  } else if (c == eof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
    if (at_sign_seen_ && buffer_.empty())
      return std::unexpected(ParseError::missing_host);
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::host;
  } else {
    buffer_.push_back(static_cast<char>(c));
  }
  return {};
}

std::expected<void, ParseError> Parser::host_step(int c) {
  const HostKind kind = url_.special_ ? HostKind::special : HostKind::opaque;
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty())
      return std::unexpected(ParseError::missing_host);
    url_.host_type_ = TRY(parse_host(buffer_, kind, url_.host_));
    buffer_.clear();
    state_ = State::port;
  } else if (c == eof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
    --pointer_;
    // Just a non-special URL may have an empty host. A port cannot follow one, as the branch above
    // refuses ":" with nothing before it.
    if (buffer_.empty()) {
      if (url_.special_)
        return std::unexpected(ParseError::missing_host);
      url_.host_.clear();
      url_.host_type_ = HostType::empty;
    } else {
      url_.host_type_ = TRY(parse_host(buffer_, kind, url_.host_));
    }
    buffer_.clear();
    state_ = State::path_start;
  } else {
    if (c == '[')
      inside_brackets_ = true;
    if (c == ']')
      inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c));
  }
  return {};
}

std::expected<void, ParseError> Parser::port_step(int c) {
  if (is_ascii_digit(c)) {
    buffer_.push_back(static_cast<char>(c));
  } else if (c == eof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (char digit : buffer_) {
        // Testing after each digit stops the number long before 32 bits could overflow, while
        // leading zeros do no harm: "00080" is 80.
        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
        if (port > 65535)
          return std::unexpected(ParseError::invalid_port);
      }
      url_.port_ = static_cast<int>(port) == default_port(url_.scheme_) ? -1 : static_cast<std::int32_t>(port);
      buffer_.clear();
    }
    state_ = State::path_start;
    --pointer_;
  } else {
    return std::unexpected(ParseError::invalid_port);
  }
  return {};
}

std::expected<void, ParseError> Parser::file_host_step(int c) {
  if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x": the drive letter is the path's first segment, and the buffer carries
      // it into the path state.
      state_ = State::path;
    } else if (buffer_.empty()) {
      url_.host_.clear();
      url_.host_type_ = HostType::empty;
      state_ = State::path_start;
    } else {
      url_.host_type_ = TRY(parse_host(buffer_, HostKind::special, url_.host_));
      // Tested after parse_host, so "LOCALHOST" in the input, lower-cased there, is dropped as
      // well.
      if (url_.host_ == "localhost") {
        url_.host_.clear();
        url_.host_type_ = HostType::empty;
      }
      buffer_.clear();
      state_ = State::path_start;
    }
  } else {
    buffer_.push_back(static_cast<char>(c));
  }
  return {};
}

void Parser::path_step(int c) {
  const bool slash = c == '/' || (url_.special_ && c == '\\');
  if (c == eof || slash || c == '?' || c == '#') {
    if (is_double_dot_segment(buffer_)) {
      // A ".." removes the segment before it, and as the last segment it leaves a trailing slash:
      // "/a/b/.." becomes "/a" and then "/a/". A "." followed by a slash falls through all the
      // branches and adds nothing.
      shorten_path();
      if (!slash)
        append_segment("");
    } else if (is_single_dot_segment(buffer_) && !slash) {
      append_segment("");
    } else if (!is_single_dot_segment(buffer_)) {
      // Just the first segment of a file path can be a drive, so "C|" is stored as "C:" there and
      // left alone further on.
      if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_))
        buffer_[1] = ':';
      append_segment(buffer_);
    }
    buffer_.clear();
    // After a slash or eof this does nothing, and the state stays on the path.
    enter_query_or_fragment(c);
  } else {
    percent_encode_append(buffer_, static_cast<char>(c), path_set);
  }
}

void Parser::query_step(int c) {
  if (c == '#' || c == eof) {
    // Encoding waits until the whole query is gathered, since an encoder for another charset needs
    // whole characters, which can span several bytes. Such an encoder is used just for special
    // schemes other than ws and wss; the rest stay UTF-8.
    const EncodeSet& set = url_.special_ ? special_query_set : query_set;
    const bool utf8 =
        encoder_ == nullptr || encoder_->is_utf8() || !url_.special_ || url_.scheme_ == "ws" || url_.scheme_ == "wss";
    if (utf8)
      percent_encode_append(url_.query_, buffer_, set);
    else
      encoder_->encode_append(url_.query_, buffer_, set);
    buffer_.clear();
    if (c == '#') {
      start_fragment();
      state_ = State::fragment;
    }
  } else {
    buffer_.push_back(static_cast<char>(c));
  }
}

std::expected<void, ParseError> parse_into(Url& url, std::string_view input, const Url* base,
                                           const QueryEncoder* encoder) {
  Parser parser(url, base, encoder);
  auto result = parser.run(input);
  // Parts are written into the Url as they are read, so a failure halfway would leave a mixture
  // behind. Clearing it gives the caller an empty Url along with the error.
  if (!result)
    url.clear();
  return result;
}

std::expected<Url, ParseError> Url::parse(std::string_view input, const Url* base, const QueryEncoder* encoder) {
  Url url;
  TRY(parse_into(url, input, base, encoder));
  return url;
}

} // namespace tessalytack::url
