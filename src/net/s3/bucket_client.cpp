/*
 * Turns bucket settings into a client and runs signed S3 requests with it. make settles host, port
 * and encoded base path once; the operations then build a BucketCall, which send_signed_request
 * presigns, sends and sorts into a response or a RequestFailure. Listing and deletion first await
 * check_bucket_endpoint, which decides whether plain http may be used, and the same address rule
 * goes along with the request as a connection filter. The coroutines take the client by reference,
 * so it must outlive them, while the other arguments are taken by value and live in the
 * coroutine's frame.
 */
#include "net/s3/bucket_client.hpp"

#include "net/s3/s3_helpers.hpp"
#include "net/s3/signing.hpp"
#include "url/percent_encode.hpp"
#include "url/url.hpp"
#include "values/rfc3339.hpp"

#include <pugixml.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace tessalytack::net::s3 {
namespace {

// Inner spaces stay: " a b " has its first kept character at 1 and its last at 3, so 3 characters
// are copied. Text of nothing but space gives an empty string.
std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos)
    return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// The path as the parser wrote it, each segment decoded and encoded again in the strict form the
// signature expects.
std::string strict_path(std::string_view path) {
  // Decoding first keeps an escape from being escaped twice: "/a%20b" becomes "/a b" and then
  // "/a%20b" again, not "/a%2520b".
  std::string decoded;
  url::percent_decode_append(decoded, path);
  return uri_encode(decoded, true);
}

// "+" is a space in the url encoding of listings; a literal "+" comes as "%2B".
std::string decode_listing_text(std::string_view text) {
  // The replacement must come before the decoding, or a "+" decoded from "%2B" would turn into a
  // space too. "a+b%2Bc" becomes "a b%2Bc" and then "a b+c".
  std::string spaced(text);
  std::ranges::replace(spaced, '+', ' ');
  std::string decoded;
  url::percent_decode_append(decoded, spaced);
  return decoded;
}

bool is_local_v4(const std::uint8_t* b) {
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

// Serves both as the test on looked-up addresses and as the filter on the request's connections,
// so the two steps cannot disagree.
bool is_local_address(const IpAddress& address) { return is_local_ip(address); }

// The S3 code outranks the status, since one status covers several causes: a 403 with
// SignatureDoesNotMatch is WrongKeys, while a 403 with another code or none is Refused with 403.
// The clamp keeps an odd status within 16 bits.
BucketError from_status(long status, const std::optional<std::string>& code) {
  if (code == "NoSuchBucket")
    return BucketError::NoSuchBucket;
  if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch")
    return BucketError::WrongKeys;
  return BucketError::refused(static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)));
}

struct ListingPage {
  std::vector<ListedObject> objects;
  std::optional<std::string> next_token;
};

// Gives nullopt when the answer cannot be relied on as a whole: broken XML, another root element,
// an entry without a key or a malformed size. A key outside the prefix is only skipped.
std::optional<ListingPage> parse_listing(const std::string& body, const std::string& prefix) {
  pugi::xml_document document;
  // Plain elements and text only: no entity of a document type is ever expanded.
  if (!document.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype))
    return std::nullopt;
  const pugi::xml_node result = document.child("ListBucketResult");
  if (!result)
    return std::nullopt;
  // Decoding depends on what the answer declares, not on what was asked for. A server that ignores
  // the encoding-type parameter sends plain keys, in which "+" and "%" stand for themselves.
  const bool encoded = std::string_view(result.child_value("EncodingType")) == "url";
  ListingPage page;
  for (const pugi::xml_node contents : result.children("Contents")) {
    const pugi::xml_node key_node = contents.child("Key");
    if (!key_node)
      return std::nullopt;
    std::string key = encoded ? decode_listing_text(key_node.child_value()) : std::string(key_node.child_value());
    // Compared after decoding, because prefix is plain text. A key equal to the prefix passes and
    // gets an empty name.
    if (!key.starts_with(prefix))
      continue;
    ListedObject object{
        .name = key.substr(prefix.size()), .etag = contents.child_value("ETag"), .size = 0, .modified = {}};
    // child_value gives an empty string, never null, for a missing element, so an absent or empty
    // Size leaves the size at 0.
    if (const char* size = contents.child_value("Size"); *size != '\0') {
      std::uint64_t value = 0;
      const std::string_view digits = size;
      // The largest 19-digit number, just under 10^19, fits in 64 bits, whose limit is about 1.8 *
      // 10^19, so the loop below cannot overflow. A 20-digit size makes the page unreadable even
      // if it would fit.
      if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 19)
        return std::nullopt;
      for (const char c : digits)
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      object.size = value;
    }
    object.modified = values::parse_rfc3339(contents.child_value("LastModified"));
    page.objects.push_back(std::move(object));
  }
  // The token is passed on exactly as received, without the decoding that keys get. An empty one
  // counts as none and so marks the last page.
  if (const pugi::xml_node next = result.child("NextContinuationToken"); next && *next.child_value() != '\0')
    page.next_token = next.child_value();
  return page;
}

// The calls are made outside the coroutines: g++ 12 cannot keep a braced list of string
// literals across a suspension.
BucketCall listing_call(const BucketClient& client, const std::string& prefix,
                        const std::optional<std::string>& token) {
  BucketCall call{.method = "GET", .path = client.base_path()};
  call.query = {{"list-type", "2"}, {"encoding-type", "url"}, {"prefix", prefix}};
  // The first page is asked for without a token; later ones repeat the same query with the token
  // of the page before.
  if (token)
    call.query.emplace_back("continuation-token", *token);
  return call;
}

BucketCall delete_call(const BucketClient& client, const std::string& key) {
  return BucketCall{.method = "DELETE", .path = client.object_path(key)};
}

// With uploadId in the query, S3 drops the unfinished upload and its parts; without it the same
// DELETE would remove the object at that key.
BucketCall abort_call(const BucketClient& client, const std::string& key, const std::string& upload_id) {
  BucketCall call{.method = "DELETE", .path = client.object_path(key)};
  call.query = {{"uploadId", upload_id}};
  return call;
}

} // namespace

std::string BucketError::describe() const {
  switch (kind) {
  case WrongKeys:
    return "the bucket refused the keys";
  case NoSuchBucket:
    return "no such bucket";
  case Offline:
    return "the bucket cannot be reached";
  case Refused:
    return fmt::format("the bucket refused the request (HTTP {})", status);
  case PlainHttp:
    return "plain http is allowed only to this computer or the local network, after the warning";
  case BadEndpoint:
    return "the endpoint is not a usable address";
  case Unreadable:
    return "the bucket sent an answer that could not be read";
  case LocalFile:
    return "local file: " + text;
  }
  // Every enumerator returns above, so only a value outside the enumeration gets here.
  return "the bucket cannot be reached";
}

std::shared_ptr<const BucketHttp> bucket_http_client(io::Runtime& runtime, std::string_view version) {
  auto http = std::make_shared<BucketHttp>();
  // A plain pointer: the runtime must outlive this object and the clients that share it.
  http->runtime = &runtime;
  http->user_agent = fmt::format("TessalyTack/{}", version);
  return http;
}

// The endpoint, bucket, region and key id are trimmed, but the secret and the prefix are taken as
// they are, so a space in the prefix is part of each key.
BucketResult<BucketClient> BucketClient::make(const records::BucketSettings& settings, std::string secret,
                                              std::shared_ptr<const BucketHttp> http) {
  const std::string endpoint_text = trimmed(settings.endpoint);
  const auto endpoint = url::Url::parse(endpoint_text);
  std::string bucket = trimmed(settings.bucket);
  if (!endpoint || bucket.empty() || !endpoint->has_host() || endpoint->host().empty())
    return std::unexpected(BucketError::BadEndpoint);
  if (endpoint->scheme() != "https" && endpoint->scheme() != "http")
    return std::unexpected(BucketError::BadEndpoint);
  BucketClient client;
  client.endpoint_ = endpoint->href();
  client.region_ = trimmed(settings.region);
  if (client.region_.empty())
    client.region_ = "us-east-1";
  client.key_id_ = trimmed(settings.key_id);
  client.secret_ = std::move(secret);
  client.prefix_ = settings.prefix;
  client.path_style_ = settings.path_style;
  client.plain_http_ok_ = settings.plain_http_ok;
  client.http_ = std::move(http);

  std::string path(endpoint->path());
  if (!path.ends_with('/'))
    path += '/';
  std::string host(endpoint->host());
  if (settings.path_style) {
    path += uri_encode(bucket, false) + '/';
  } else {
    // The bucket name goes in front of the host, and the result must still be a host.
    const auto named = url::Url::parse(fmt::format("{}://{}.{}/", endpoint->scheme(), bucket, host));
    if (!named || named->host_type() != url::HostType::domain)
      return std::unexpected(BucketError::BadEndpoint);
    host = std::string(named->host());
  }
  client.scheme_ = std::string(endpoint->scheme());
  client.host_ = std::move(host);
  client.port_ = endpoint->port();
  client.base_path_ = strict_path(path);
  client.bucket_ = std::move(bucket);
  return client;
}

// base_path_ is already encoded and ends in a slash, so only the key is encoded here: "/b/" and "x
// y" give "/b/x%20y".
std::string BucketClient::object_path(std::string_view key) const { return base_path_ + uri_encode(key, true); }

// The headers become part of the signature, so the request must carry the same names and values or
// the bucket will refuse it. The authority includes the port only when the endpoint has one, and
// the time is cut to whole seconds.
std::string BucketClient::presign(std::string_view method, std::string path,
                                  std::vector<std::pair<std::string, std::string>> query,
                                  std::vector<std::pair<std::string, std::string>> headers) const {
  const values::UtcTime now(runtime().clock().utc_now());
  Presign request{.method = std::string(method),
                  .scheme = scheme_,
                  .authority = port_ ? fmt::format("{}:{}", host_, *port_) : host_,
                  .path = std::move(path),
                  .query = std::move(query),
                  .headers = std::move(headers),
                  .region = region_,
                  .key_id = key_id_,
                  .secret = secret_,
                  .at = std::chrono::floor<std::chrono::seconds>(now),
                  .expires = std::chrono::seconds(3600)};
  return presigned_url(request);
}

bool is_localhost_name(std::string_view host) {
  while (!host.empty() && host.back() == '.')
    host.remove_suffix(1);
  const std::string name = lower_ascii(host);
  // The leading dot in ".localhost" matters: "app.localhost" matches, "mylocalhost" does not.
  return name == "localhost" || name.ends_with(".localhost");
}

bool is_local_ip(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.is_v4)
    return is_local_v4(b.data());
  const bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
  if (mapped)
    return is_local_v4(&b[12]);
  const bool loopback = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
  // The masks keep just the bits of the network prefix. 0xfd & 0xfe is 0xfc, so both fc and fd
  // match; for the second byte after 0xfe, 0xbf & 0xc0 is 0x80 and matches, while 0xc0 does not.
  return loopback || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

asio::awaitable<BucketResult<void>> check_bucket_endpoint(const BucketClient& client) {
  if (client.scheme() == "https")
    co_return BucketResult<void>{};
  if (client.scheme() != "http")
    co_return std::unexpected(BucketError::BadEndpoint);
  if (!client.plain_http_ok())
    co_return std::unexpected(BucketError::PlainHttp);
  if (client.host().empty())
    co_return std::unexpected(BucketError::BadEndpoint);
  // An address written out is decided here, without a name look-up.
  if (const auto literal = IpAddress::from_text(client.host())) {
    if (is_local_ip(*literal))
      co_return BucketResult<void>{};
    co_return std::unexpected(BucketError::PlainHttp);
  }
  if (is_localhost_name(client.host()))
    co_return BucketResult<void>{};
  // The look-up may block, so it leaves the io threads. The closure holds its own copies of the
  // resolver and the host.
  auto op1 = on_blocking_pool<std::expected<std::vector<IpAddress>, NameFailure>>(
      client.runtime(), [resolve = client.http().resolve, host = client.host()] { return resolve(host); });
  const auto addresses = co_await std::move(op1);
  if (!addresses)
    co_return std::unexpected(BucketError::Offline);
  // all_of is true for an empty list, hence the separate test. One public address among several
  // local ones refuses the name, as the connection might go to any of them.
  if (addresses->empty() || !std::ranges::all_of(*addresses, is_local_address))
    co_return std::unexpected(BucketError::PlainHttp);
  co_return BucketResult<void>{};
}

BucketError bucket_error_from_http(const StorageFailure& failure) {
  switch (failure.kind) {
  case StorageFailure::Build:
    return BucketError::BadEndpoint;
  case StorageFailure::Refused:
    return BucketError::PlainHttp;
  case StorageFailure::Decode:
  case StorageFailure::BodyTooLong:
    return BucketError::Unreadable;
  // A stopped request and a sink that gave up also come out as Offline, so a caller that must tell
  // them from a lost connection needs its own record of them.
  case StorageFailure::Transport:
  case StorageFailure::SinkFailed:
  case StorageFailure::Cancelled:
    break;
  }
  return BucketError::Offline;
}

asio::awaitable<std::expected<StorageResponse, RequestFailure>> send_signed_request(const BucketClient& client,
                                                                                    BucketCall call) {
  StorageRequest request;
  request.method = call.method;
  // The path and query are moved, but the headers are copied, because the loop below sends the
  // same ones that are signed here.
  request.address = client.presign(call.method, std::move(call.path), std::move(call.query), call.headers);
  for (const auto& [name, value] : call.headers)
    request.headers.push_back(fmt::format("{}: {}", name, value));
  request.body = std::move(call.body);
  request.time_limit = call.time_limit;
  request.connect_timeout = client.http().connect_timeout;
  request.user_agent = client.http().user_agent;
  request.plain_http_filter = is_local_address;
  request.body_cap = kXmlAnswerCap;
  request.on_body = std::move(call.on_body);
  request.stream_cap = call.stream_cap;
  request.stop = client.stop();
  if (call.slow_ends) {
    request.low_speed_bytes = client.http().low_speed_bytes;
    request.low_speed_time = client.http().low_speed_time;
  }
  auto op2 = await_callback<StorageAnswer>([&transfers = client.runtime().transfers(), request = std::move(request)](
                                               std::move_only_function<void(StorageAnswer)> back) mutable {
    send_storage(transfers, std::move(request), std::move(back));
  });
  StorageAnswer answer = co_await std::move(op2);
  // No S3 code goes with a transport failure, as there is no answer to take one from.
  if (!answer)
    co_return std::unexpected(RequestFailure{bucket_error_from_http(answer.error()), std::nullopt});
  if (answer->status >= 200 && answer->status <= 299)
    co_return std::move(*answer);
  auto code = parse_s3_error(answer->body);
  // Braced initialisers run left to right, so from_status reads code before it is moved into the
  // second field.
  co_return std::unexpected(RequestFailure{from_status(answer->status, code), std::move(code)});
}

asio::awaitable<BucketResult<std::vector<ListedObject>>> list_bucket_objects(const BucketClient& client,
                                                                             std::string sub_prefix) {
  auto op3 = check_bucket_endpoint(client);
  if (auto allowed = co_await std::move(op3); !allowed)
    co_return std::unexpected(allowed.error());
  const std::string listing_prefix = client.prefix() + sub_prefix;
  std::vector<ListedObject> objects;
  std::optional<std::string> token;
  for (;;) {
    auto op4 = send_signed_request(client, listing_call(client, listing_prefix, token));
    auto answer = co_await std::move(op4);
    if (!answer)
      co_return std::unexpected(answer.error().error);
    // The client's prefix is cut off, not the longer listing_prefix, so names keep sub_prefix.
    // With prefix "p/" and sub_prefix "a/", the key "p/a/x" is named "a/x", which is the form
    // delete_bucket_object takes.
    auto page = parse_listing(answer->body, client.prefix());
    // A failure on a later page discards the pages already gathered, so a caller never takes a
    // partial list for the whole.
    if (!page)
      co_return std::unexpected(BucketError::Unreadable);
    std::ranges::move(page->objects, std::back_inserter(objects));
    // A server that repeats its token cannot keep the client asking.
    if (!page->next_token || page->next_token == token)
      break;
    token = std::move(page->next_token);
  }
  co_return objects;
}

asio::awaitable<BucketResult<void>> delete_bucket_object(const BucketClient& client, std::string name) {
  auto op5 = check_bucket_endpoint(client);
  if (auto allowed = co_await std::move(op5); !allowed)
    co_return std::unexpected(allowed.error());
  auto op6 = send_signed_request(client, delete_call(client, client.prefix() + name));
  auto answer = co_await std::move(op6);
  // An empty code also differs from "NoSuchKey", so a transport failure is still reported.
  if (!answer && answer.error().code != "NoSuchKey")
    co_return std::unexpected(answer.error().error);
  co_return BucketResult<void>{};
}

// Takes the whole key and adds no prefix, unlike delete_bucket_object. The failure is returned
// with its S3 code, so the caller can tell an upload that no longer exists from other refusals.
asio::awaitable<std::expected<void, RequestFailure>> abort_bucket_upload(const BucketClient& client, std::string key,
                                                                         std::string upload_id) {
  auto op7 = send_signed_request(client, abort_call(client, key, upload_id));
  auto answer = co_await std::move(op7);
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, RequestFailure>{};
}

} // namespace tessalytack::net::s3
