// The etcd client over the v3 JSON gateway: POST /v3/kv/range, /v3/kv/txn,
// /v3/auth/authenticate, and /v3/watch, whose answer is a stream of JSON
// objects, one per line. libcurl carries the requests (TLS, client
// certificates, keep-alive); nlohmann-json reads and writes the bodies.
#include "cli/etcd_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

namespace qor::cli::etcd {
namespace {

using nlohmann::json;

constexpr long kConnectTimeoutMs = 3000;
constexpr long kRequestTimeoutMs = 10000;
constexpr int kPage = 500;       // keys per range request
constexpr int kMaxTxnOps = 128;  // etcd's default bound on the operations of one transaction

constexpr int kOutOfRange = 11;  // the gRPC status of a compacted revision

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// false when `in` is not base64.
bool unbase64(std::string_view in, std::string& out) {
  out.clear();
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const std::size_t d = kAlphabet.find(c);
    if (d == std::string_view::npos) return false;
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return true;
}

// The gateway writes 64-bit numbers as strings; either form is read.
std::int64_t number(const json& j, const char* field) {
  const auto it = j.find(field);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::string text_of(const json& j, const char* field) {
  const auto it = j.find(field);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool read_kv(const json& j, KeyValue& kv) {
  return unbase64(text_of(j, "key"), kv.key) && unbase64(text_of(j, "value"), kv.value);
}

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Headers = std::unique_ptr<curl_slist, SlistDeleter>;

size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// An error answer of the gateway: {"error": ..., "code": N, "message": ...}
// for a call, {"error": {"grpc_code": N, "message": ...}} inside a stream.
Outcome server_error(const json& body, long http_status) {
  Outcome o{Outcome::Kind::refused, {}, 0};
  int code = 0;
  std::string message;
  if (body.is_object()) {
    const json& e = body.contains("error") && body["error"].is_object() ? body["error"] : body;
    code = static_cast<int>(number(e, e.contains("grpc_code") ? "grpc_code" : "code"));
    message = text_of(e, "message");
    if (message.empty()) message = text_of(e, "error");
  }
  if (message.empty()) message = "HTTP status " + std::to_string(http_status);
  if (code == kOutOfRange && message.find("compacted") != std::string::npos)
    o.kind = Outcome::Kind::compacted;
  o.text = message;
  return o;
}

bool is_auth_failure(const Outcome& o) {
  return o.kind == Outcome::Kind::refused &&
         (o.text.find("auth token") != std::string::npos ||
          o.text.find("user name is empty") != std::string::npos);
}

}  // namespace

std::string prefix_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

struct Client::Impl {
  ClusterOptions options;
  std::string password;
  std::size_t current = 0;
  std::string token;  // the authentication token, once had
  Curl request{curl_easy_init()};

  // The common settings of a transfer to `path` of the current endpoint.
  void prepare(CURL* c, const std::string& path, const std::string& body, curl_slist* headers) {
    curl_easy_reset(c);
    std::string url = options.endpoints[current];
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 10L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 5L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    if (!options.cert_file.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, options.cert_file.c_str());
    if (!options.key_file.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, options.key_file.c_str());
  }

  [[nodiscard]] Headers headers(bool with_token) const {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    if (with_token && !token.empty() && list != nullptr)
      list = curl_slist_append(list, ("Authorization: " + token).c_str());
    return Headers(list);
  }

  // One request and its JSON answer, with no authentication step.
  Outcome post_once(const std::string& path, const json& body, json& reply, bool with_token) {
    if (!request) return {Outcome::Kind::unreachable, "cannot set up an HTTP transfer", 0};
    const Headers h = headers(with_token);
    std::string answer;
    prepare(request.get(), path, body.dump(), h.get());
    curl_easy_setopt(request.get(), CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(request.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(request.get(), CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(request.get());
    if (rc != CURLE_OK) return {Outcome::Kind::unreachable, curl_easy_strerror(rc), 0};
    long status = 0;
    curl_easy_getinfo(request.get(), CURLINFO_RESPONSE_CODE, &status);
    reply = json::parse(answer, nullptr, false);
    if (status != 200) return server_error(reply, status);
    if (!reply.is_object())
      return {Outcome::Kind::refused, "the answer is not a JSON object: " + answer.substr(0, 80),
              0};
    return {};
  }

  Outcome authenticate() {
    json reply;
    const json body = {{"name", options.user}, {"password", password}};
    Outcome o = post_once("/v3/auth/authenticate", body, reply, false);
    if (!o.ok()) {
      o.text = "authentication as " + options.user + ": " + o.text;
      return o;
    }
    token = text_of(reply, "token");
    if (token.empty()) return {Outcome::Kind::refused, "authentication gave no token", 0};
    return {};
  }

  // A request, authenticated first when a user is set; a token that has
  // expired is renewed once.
  Outcome post(const std::string& path, const json& body, json& reply) {
    if (!options.user.empty() && token.empty())
      if (Outcome o = authenticate(); !o.ok()) return o;
    Outcome o = post_once(path, body, reply, true);
    if (!options.user.empty() && is_auth_failure(o)) {
      token.clear();
      if (Outcome a = authenticate(); !a.ok()) return a;
      o = post_once(path, body, reply, true);
    }
    return o;
  }
};

Client::Client(ClusterOptions options, std::string password) : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->options = std::move(options);
  impl_->password = std::move(password);
  if (!impl_->request) impl_->request.reset(curl_easy_init());
}

Client::~Client() = default;

const std::string& Client::endpoint() const { return impl_->options.endpoints[impl_->current]; }

void Client::next_endpoint() {
  impl_->current = (impl_->current + 1) % impl_->options.endpoints.size();
  impl_->token.clear();
}

Outcome Client::read_prefix(std::string_view prefix, Snapshot& out) {
  out = {};
  const std::string end = prefix_end(prefix);
  std::string from(prefix);
  for (;;) {
    json body = {{"key", base64(from)}, {"range_end", base64(end)}, {"limit", kPage}};
    if (out.revision != 0) body["revision"] = out.revision;
    json reply;
    if (Outcome o = impl_->post("/v3/kv/range", body, reply); !o.ok()) return o;
    if (out.revision == 0) out.revision = number(reply.value("header", json::object()), "revision");
    const json kvs = reply.value("kvs", json::array());
    for (const json& j : kvs) {
      KeyValue kv;
      if (!read_kv(j, kv)) return {Outcome::Kind::refused, "a key or value is not base64", 0};
      out.kvs.push_back(std::move(kv));
    }
    if (!reply.value("more", false) || kvs.empty()) return {};
    from = out.kvs.back().key + '\0';
  }
}

Outcome Client::put_all(const std::vector<KeyValue>& kvs, std::int64_t& revision) {
  revision = 0;
  for (std::size_t at = 0; at < kvs.size(); at += kMaxTxnOps) {
    json ops = json::array();
    for (std::size_t i = at; i < kvs.size() && i < at + kMaxTxnOps; ++i)
      ops.push_back(
          {{"request_put", {{"key", base64(kvs[i].key)}, {"value", base64(kvs[i].value)}}}});
    json reply;
    if (Outcome o = impl_->post("/v3/kv/txn", json{{"success", ops}}, reply); !o.ok()) return o;
    revision = number(reply.value("header", json::object()), "revision");
  }
  return {};
}

Outcome Client::remove(std::string_view key, std::int64_t& revision) {
  json reply;
  Outcome o = impl_->post("/v3/kv/deleterange", json{{"key", base64(key)}}, reply);
  revision = o.ok() ? number(reply.value("header", json::object()), "revision") : 0;
  return o;
}

Outcome Client::compact(std::int64_t revision) {
  json reply;
  return impl_->post("/v3/kv/compaction", json{{"revision", revision}, {"physical", true}}, reply);
}

namespace {

// The state of one watch stream while libcurl hands its bytes over.
struct Stream {
  const WatchHandler& handler;
  std::string pending;  // bytes of an object whose line has not ended yet
  std::string body;     // the first bytes, kept for an error answer
  Outcome end;          // set when the stream is to end for a reason of its own
  bool ended = false;

  void finish(Outcome o) {
    end = std::move(o);
    ended = true;
  }

  // One object of the stream. false ends the stream.
  bool take(std::string_view line) {
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) {
      finish({Outcome::Kind::unreachable, "the watch stream sent something that is not JSON", 0});
      return false;
    }
    if (j.contains("error")) {
      finish(server_error(j, 200));
      return false;
    }
    const json r = j.value("result", json::object());
    if (r.value("canceled", false)) {
      const std::int64_t compacted = number(r, "compact_revision");
      if (compacted > 0)
        finish({Outcome::Kind::compacted, "revision compacted", compacted});
      else
        finish(
            {Outcome::Kind::refused, "the watch was cancelled: " + text_of(r, "cancel_reason"), 0});
      return false;
    }
    if (r.value("created", false) && handler.created) handler.created();
    const json events = r.value("events", json::array());
    // The events of one answer are in revision order; each revision is
    // handed over whole.
    std::vector<Event> batch;
    std::int64_t batch_revision = 0;
    for (const json& e : events) {
      const json kv = e.value("kv", json::object());
      const std::int64_t rev = number(kv, "mod_revision");
      if (!batch.empty() && rev != batch_revision) {
        if (!handler.revision(batch_revision, batch)) return abort();
        batch.clear();
      }
      batch_revision = rev;
      Event ev;
      ev.deleted = text_of(e, "type") == "DELETE";
      if (!read_kv(kv, ev.kv)) {
        finish({Outcome::Kind::refused, "a key or value is not base64", 0});
        return false;
      }
      batch.push_back(std::move(ev));
    }
    if (!batch.empty() && !handler.revision(batch_revision, batch)) return abort();
    return true;
  }

  bool abort() {
    finish({Outcome::Kind::aborted, "the change could not be applied", 0});
    return false;
  }
};

size_t stream_bytes(char* data, size_t size, size_t count, void* p) noexcept {
  auto& s = *static_cast<Stream*>(p);
  const std::size_t n = size * count;
  try {
    if (s.body.size() < 4096) s.body.append(data, std::min<std::size_t>(n, 4096));
    s.pending.append(data, n);
    std::size_t start = 0;
    for (std::size_t lf; (lf = s.pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      const std::string_view line(s.pending.data() + start, lf - start);
      if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
      if (!s.take(line)) return 0;
    }
    s.pending.erase(0, start);
    return n;
  } catch (const std::exception& e) {
    s.finish({Outcome::Kind::aborted, e.what(), 0});
    return 0;
  }
}

int stream_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& s = *static_cast<Stream*>(p);
  if (s.handler.stop && s.handler.stop()) {
    s.finish({Outcome::Kind::stopped, "stopped", 0});
    return 1;
  }
  return 0;
}

}  // namespace

Outcome Client::watch(std::string_view prefix, std::int64_t start_revision,
                      const WatchHandler& handler) {
  Impl& m = *impl_;
  if (!m.options.user.empty() && m.token.empty())
    if (Outcome o = m.authenticate(); !o.ok()) return o;
  const Curl c(curl_easy_init());
  if (!c) return {Outcome::Kind::unreachable, "cannot set up an HTTP transfer", 0};
  const json body = {{"create_request",
                      {{"key", base64(prefix)},
                       {"range_end", base64(prefix_end(prefix))},
                       {"start_revision", start_revision}}}};
  const Headers h = m.headers(true);
  Stream s{handler, {}, {}, {}, false};
  m.prepare(c.get(), "/v3/watch", body.dump(), h.get());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, stream_bytes);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, stream_progress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &s);
  const CURLcode rc = curl_easy_perform(c.get());
  if (s.ended) {
    if (is_auth_failure(s.end)) m.token.clear();
    return s.end;
  }
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && status != 200) {
    Outcome o = server_error(json::parse(s.body, nullptr, false), status);
    if (is_auth_failure(o)) m.token.clear();
    return o;
  }
  return {Outcome::Kind::unreachable,
          rc == CURLE_OK ? "the watch stream ended" : curl_easy_strerror(rc), 0};
}

}  // namespace qor::cli::etcd
