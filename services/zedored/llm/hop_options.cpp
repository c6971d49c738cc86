// What one hop of a call tells curl: its header lines and its options.
#include <algorithm>

#include "base/utf8.hpp"
#include "llm/curl_loop.hpp"

namespace zedored::curlclient {

namespace {

bool sameName(std::string_view a, std::string_view b) { return asciiLowered(a) == asciiLowered(b); }

bool hasHeader(const std::vector<httpHeader>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(),
                     [&](const httpHeader& h) { return sameName(h.name, name); });
}

bool appendLine(curl_slist*& list, const char* line) {
  curl_slist* n = curl().slist_append(list, line);
  if (!n) return false;
  list = n;
  return true;
}

bool appendHeader(curl_slist*& list, const httpHeader& h) {
  // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
  return appendLine(list, (h.name + (h.value.empty() ? ";" : ": " + h.value)).c_str());
}

}  // namespace

bool buildHeaderList(curl_slist*& list, const httpRequest& req, bool sendsCredential,
                     bool sendsBody) {
  bool ok = true;
  for (const auto& h : req.headers) ok = ok && appendHeader(list, h);
  if (sendsCredential) {
    for (const auto& h : req.credentialHeaders) ok = ok && appendHeader(list, h);
  }
  // curl would otherwise wait for 100-continue on big bodies and label bodies as forms.
  ok = ok && appendLine(list, "Expect:");
  if (ok && sendsBody && !hasHeader(req.headers, "Content-Type") &&
      !hasHeader(req.credentialHeaders, "Content-Type")) {
    ok = appendLine(list, "Content-Type:");
  }
  return ok;
}

void curlLoop::setHopOptions(transfer& t, const char* url, const std::string& proxy,
                             const std::string& method, const std::string& body, bool sendsBody) {
  const httpSettings& cfg = settings_;
  CURL* e = t.easy_;
  curl().easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl().easy_setopt(e, CURLOPT_URL, url);
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  t.hop.viaProxy = !proxy.empty();
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Each call holds these while in flight; thousands at once mostly wait, so keep them small.
  curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  // Over HTTPS the set-up watch bounds the connect and the handshake each (connect_watch.cpp);
  // curl's bound on both together stands behind it.
  const auto connectBound = perOrigin_
                                ? cfg.connectTimeout + cfg.tlsHandshakeTimeout + kCurlBackstop
                                : cfg.connectTimeout;
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectBound.count()));
  // Roots from one bundle only, unless a directory is asked for: curl then keeps the parsed
  // store for the loop instead of reading the bundle again for every new connection.
  curl().easy_setopt(e, CURLOPT_CAINFO, cfg.caFile.empty() ? nullptr : cfg.caFile.c_str());
  curl().easy_setopt(e, CURLOPT_CAPATH, cfg.caDir.empty() ? nullptr : cfg.caDir.c_str());
  curl().easy_setopt(e, CURLOPT_SHARE, share_);
  curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, transfer::onConnected);
  curl().easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.headers_);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.hop.errbuf);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, transfer::onBody);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, transfer::onHeader);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, transfer::onProgress);
  curl().easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpen);
  curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl().easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onClose);
  curl().easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  // Options left over from the previous hop of this call.
  curl().easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  if (method == "HEAD") {
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!sendsBody) {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (t.hop.remake) {
      // Read through the transfer, which may let go of the body once it is sent.
      curl().easy_setopt(e, CURLOPT_POST, 1L);
      curl().easy_setopt(e, CURLOPT_READFUNCTION, transfer::onUpload);
      curl().easy_setopt(e, CURLOPT_READDATA, &t);
      curl().easy_setopt(e, CURLOPT_SEEKFUNCTION, transfer::onSeek);
      curl().easy_setopt(e, CURLOPT_SEEKDATA, &t);
    } else {
      // curl reads the body in place; it outlives the transfer.
      curl().easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
    if (method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Should curl still see every connection full (the server's SETTINGS not read yet), the call
  // waits inside curl for room on the connection being opened rather than opening its own.
  curl().easy_setopt(e, CURLOPT_PIPEWAIT, t.hop.queue ? 1L : 0L);
}

}  // namespace zedored::curlclient
