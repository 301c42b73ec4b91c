// The loopback S3 stand-in of the tests: a front that checks what a real service checks and the
// storage servers skip (each presigned signature, recomputed with @smithy/signature-v4, its
// expiry, the Content-MD5 of a body), answers S3 error documents, logs every request and injects
// faults on request, and forwards the rest, path-style and unsigned, to s3rver or moto_server.
//
//   node stand_in.mjs --backend s3rver|moto [--key ID:SECRET]... [--bucket NAME]...
//
// Listens on 127.0.0.1 on a port of its own and prints one line {"port": N} once ready. Requests
// under /__control/ (unsigned) read the log (GET /__control/log), clear it (DELETE
// /__control/log) and set faults (POST /__control/fault with a JSON body). Nothing secret is
// printed or logged: the log holds methods, paths, query names and values less the signature's,
// and statuses.
import { createHash, createHmac } from "node:crypto";
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import fs from "node:fs";
import path from "node:path";
import { SignatureV4 } from "@smithy/signature-v4";
import S3rver from "s3rver";

const args = process.argv.slice(2);
const option = (name) => args.flatMap((a, i) => (a === name ? [args[i + 1]] : []));
const backendKind = option("--backend")[0] ?? "s3rver";
const keys = new Map(option("--key").map((pair) => [pair.slice(0, pair.indexOf(":")), pair.slice(pair.indexOf(":") + 1)]));
const buckets = option("--bucket");

// The hash constructor the signer asks for, over node's own crypto.
class Sha256 {
  constructor(secret) {
    this.hash = secret === undefined ? createHash("sha256") : createHmac("sha256", secret);
  }
  update(data) {
    this.hash.update(data);
  }
  async digest() {
    return new Uint8Array(this.hash.digest());
  }
}

const log = [];
let faults = [];

function errorDocument(code, message) {
  return `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`;
}

function answer(res, status, body, type = "application/xml") {
  res.writeHead(status, { "Content-Type": type, "Content-Length": Buffer.byteLength(body) });
  res.end(body);
}

// The query as sent, each name and value decoded once; "+" is a plus, as the signer means it.
function parseQuery(raw) {
  const pairs = [];
  if (!raw) return pairs;
  for (const part of raw.split("&")) {
    if (part === "") continue;
    const at = part.indexOf("=");
    const name = at < 0 ? part : part.slice(0, at);
    const value = at < 0 ? "" : part.slice(at + 1);
    pairs.push([decodeURIComponent(name), decodeURIComponent(value)]);
  }
  return pairs;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 300; ++i) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => {
        socket.end();
        resolve(true);
      });
      socket.on("error", () => resolve(false));
    });
    if (up) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("the storage server did not start");
}

async function startBackend() {
  const port = await freePort();
  if (backendKind === "moto") {
    const program = process.env.MOTO_SERVER || "moto_server";
    const child = spawn(program, ["-H", "127.0.0.1", "-p", String(port)], { stdio: "ignore" });
    process.on("exit", () => child.kill("SIGKILL"));
    child.on("exit", () => process.exit(1));
    await waitForPort(port);
    return { port, child };
  }
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), "tt-s3rver-"));
  process.on("exit", () => fs.rmSync(directory, { recursive: true, force: true }));
  const server = new S3rver({ port, address: "127.0.0.1", silent: true, directory, vhostBuckets: false });
  await server.run();
  return { port, server };
}

// Which bucket and key a request names: virtual-hosted ("bucket.localhost") or path-style.
function route(req, rawPath) {
  const host = (req.headers.host || "").replace(/:\d+$/, "");
  const named = host.match(/^(.+)\.localhost$/i);
  if (named) return { bucket: named[1], rest: rawPath };
  const slash = rawPath.indexOf("/", 1);
  const bucket = slash < 0 ? rawPath.slice(1) : rawPath.slice(1, slash);
  return { bucket: decodeURIComponent(bucket), rest: slash < 0 ? "/" : rawPath.slice(slash) };
}

function matches(fault, entry) {
  const want = fault.match || {};
  if (want.method && want.method !== entry.method) return false;
  for (const name of want.query || []) if (!entry.query.some(([key]) => key === name)) return false;
  for (const [name, value] of Object.entries(want.values || {}))
    if (!entry.query.some(([key, given]) => key === name && given === value)) return false;
  if (want.path && !entry.path.includes(want.path)) return false;
  return true;
}

function takeFault(entry) {
  const index = faults.findIndex((fault) => matches(fault, entry));
  if (index < 0) return undefined;
  const fault = faults[index];
  if (fault.times !== undefined && --fault.times <= 0) faults.splice(index, 1);
  return fault;
}

async function checkSignature(req, rawPath, query) {
  const signed = new Map(query.filter(([name]) => name.startsWith("X-Amz-")));
  const plain = query.filter(([name]) => !name.startsWith("X-Amz-"));
  if (signed.get("X-Amz-Algorithm") !== "AWS4-HMAC-SHA256" || !signed.has("X-Amz-Signature"))
    return ["AccessDenied", "Query-string authentication is required"];
  const credential = (signed.get("X-Amz-Credential") || "").split("/");
  if (credential.length !== 5 || credential[3] !== "s3" || credential[4] !== "aws4_request")
    return ["AuthorizationQueryParametersError", "The credential is malformed"];
  const secret = keys.get(credential[0]);
  if (secret === undefined) return ["InvalidAccessKeyId", "The access key does not exist"];
  const stamp = signed.get("X-Amz-Date") || "";
  const at = Date.UTC(+stamp.slice(0, 4), +stamp.slice(4, 6) - 1, +stamp.slice(6, 8), +stamp.slice(9, 11), +stamp.slice(11, 13), +stamp.slice(13, 15));
  const expires = Number(signed.get("X-Amz-Expires"));
  if (!/^\d{8}T\d{6}Z$/.test(stamp) || !Number.isInteger(expires) || expires < 1 || expires > 604800)
    return ["AuthorizationQueryParametersError", "The date or expiry is malformed"];
  if (Date.now() > at + expires * 1000) return ["AccessDenied", "Request has expired"];
  if (at > Date.now() + 15 * 60 * 1000) return ["AccessDenied", "Request is not valid yet"];
  const signedHeaders = (signed.get("X-Amz-SignedHeaders") || "").split(";");
  if (!signedHeaders.includes("host")) return ["AccessDenied", "The host is not signed"];
  if (req.headers["content-md5"] !== undefined && !signedHeaders.includes("content-md5"))
    return ["AccessDenied", "Content-MD5 is not signed"];
  const headers = { "x-amz-content-sha256": "UNSIGNED-PAYLOAD" };
  for (const name of signedHeaders) headers[name] = req.headers[name] ?? "";
  const signer = new SignatureV4({
    credentials: { accessKeyId: credential[0], secretAccessKey: secret },
    region: credential[2],
    service: "s3",
    sha256: Sha256,
    uriEscapePath: false,
  });
  const [hostname, port] = (req.headers.host || "").split(":");
  const presigned = await signer.presign(
    { method: req.method, protocol: "http:", hostname, port: port ? Number(port) : undefined, path: rawPath, query: Object.fromEntries(plain), headers },
    { signingDate: new Date(at), expiresIn: expires, unsignableHeaders: new Set(["x-amz-content-sha256"]), unhoistableHeaders: new Set(["x-amz-content-sha256"]) },
  );
  if (presigned.query["X-Amz-Signature"] !== signed.get("X-Amz-Signature"))
    return ["SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided"];
  return undefined;
}

// The keys of a listing url-encoded as S3 does it ("+" for a space), for a storage server that
// ignores encoding-type.
function encodeListing(xml) {
  if (xml.includes("<EncodingType>")) return xml;
  const unescape = (text) => text.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n))).replace(/&amp;/g, "&");
  const encode = (text) => encodeURIComponent(unescape(text)).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase()).replace(/%20/g, "+");
  return xml
    .replace(/<(Key|Prefix|StartAfter)>([^<]*)<\/\1>/g, (_, tag, text) => `<${tag}>${encode(text)}</${tag}>`)
    .replace("<ListBucketResult", "<ListBucketResult").replace(/(<ListBucketResult[^>]*>)/, "$1<EncodingType>url</EncodingType>");
}

// A listing made up from the fault: its keys, or `count` keys under `name_prefix`, in pages of
// `page`; with `repeat_token` every later page names the token it was asked with.
function syntheticListing(fault, query) {
  const keys = fault.keys ?? Array.from({ length: fault.count }, (_, i) => `${fault.name_prefix}${String(i).padStart(5, "0")}`);
  const page = fault.page ?? 1000;
  const token = query.find(([name]) => name === "continuation-token")?.[1];
  const start = token === undefined ? 0 : Number(token);
  const shown = keys.slice(start, start + page);
  const next = start + page < keys.length ? String(start + page) : undefined;
  const nextToken = fault.repeat_token && token !== undefined ? token : next;
  const encode = (text) => encodeURIComponent(text).replace(/%20/g, "+");
  const contents = shown
    .map((key) => `<Contents><Key>${encode(key)}</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified><ETag>&quot;etag&quot;</ETag><Size>7</Size></Contents>`)
    .join("");
  return `<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><EncodingType>url</EncodingType><KeyCount>${shown.length}</KeyCount><IsTruncated>${nextToken !== undefined}</IsTruncated>${contents}${nextToken !== undefined ? `<NextContinuationToken>${nextToken}</NextContinuationToken>` : ""}</ListBucketResult>`;
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// The body taken in no faster than `rate` bytes a second, so that the sender waits on the
// socket; undefined when the sender gave up first.
async function readThrottled(req, rate) {
  const chunks = [];
  const start = Date.now();
  let got = 0;
  try {
    for await (const chunk of req) {
      chunks.push(chunk);
      got += chunk.length;
      const wait = start + (got / rate) * 1000 - Date.now();
      if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    }
  } catch {
    return undefined;
  }
  return req.complete ? Buffer.concat(chunks) : undefined;
}

// What the backend gets once the front has checked the request: moto treats a request without
// credentials as anonymous and refuses to read objects to it, so it gets placeholder ones.
function backendHeaders(req, backend) {
  const headers = { ...req.headers, host: `127.0.0.1:${backend.port}` };
  if (backendKind === "moto")
    headers.authorization = "AWS4-HMAC-SHA256 Credential=STANDIN/20260101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=00";
  return headers;
}

function forward(backend, req, res, target, body, edit) {
  return new Promise((resolve) => {
    const headers = backendHeaders(req, backend);
    delete headers["content-md5"];
    if (body !== undefined) headers["content-length"] = String(body.length);
    const out = http.request({ host: "127.0.0.1", port: backend.port, method: req.method, path: target, headers }, (back) => {
      if (!edit) {
        res.writeHead(back.statusCode, back.headers);
        back.pipe(res);
        back.on("end", () => resolve(back.statusCode));
        return;
      }
      readBody(back).then((data) => {
        const text = edit(data.toString("utf8"), back.statusCode);
        const outHeaders = { ...back.headers, "content-length": Buffer.byteLength(text) };
        delete outHeaders["transfer-encoding"];
        res.writeHead(back.statusCode, outHeaders);
        res.end(text);
        resolve(back.statusCode);
      });
    });
    out.on("error", () => {
      answer(res, 502, errorDocument("InternalError", "The storage server failed"));
      resolve(502);
    });
    if (body !== undefined) out.end(body);
    else req.pipe(out);
  });
}

async function control(req, res, rawPath) {
  if (rawPath === "/__control/log" && req.method === "GET") return answer(res, 200, JSON.stringify(log), "application/json");
  if (rawPath === "/__control/log" && req.method === "DELETE") {
    log.length = 0;
    faults = [];
    return answer(res, 200, "{}", "application/json");
  }
  if (rawPath === "/__control/fault" && req.method === "POST") {
    faults.push(JSON.parse((await readBody(req)).toString("utf8")));
    return answer(res, 200, "{}", "application/json");
  }
  answer(res, 404, "{}", "application/json");
}

async function main() {
  const backend = await startBackend();
  for (const bucket of buckets) {
    await new Promise((resolve, reject) => {
      const made = http.request({ host: "127.0.0.1", port: backend.port, method: "PUT", path: `/${bucket}` }, (back) => {
        back.resume();
        back.on("end", resolve);
      });
      made.on("error", reject);
      made.end();
    });
  }
  const server = http.createServer(async (req, res) => {
    const [rawPath, rawQuery] = req.url.split(/\?(.*)/s);
    if (rawPath.startsWith("/__control/")) return control(req, res, rawPath);
    const query = parseQuery(rawQuery);
    const entry = { method: req.method, host: req.headers.host, path: rawPath, query: query.filter(([name]) => !name.startsWith("X-Amz-")), status: 0 };
    log.push(entry);
    const refused = await checkSignature(req, rawPath, query);
    if (refused) {
      req.resume();
      entry.status = 403;
      return answer(res, refused[0] === "AuthorizationQueryParametersError" ? 400 : 403, errorDocument(...refused));
    }
    const fault = takeFault(entry);
    if (fault?.kind === "stall") {
      req.resume();
      entry.status = -1;
      return;
    }
    let body;
    if (fault?.kind === "throttle") {
      body = await readThrottled(req, fault.bytes_per_second);
      if (body === undefined) {
        entry.status = -1;
        return;
      }
    } else if (req.method === "PUT" || req.method === "POST") body = await readBody(req);
    if (req.method === "PUT" || req.method === "POST") {
      const md5 = req.headers["content-md5"];
      const isPut = req.method === "PUT";
      if (isPut && md5 === undefined) {
        entry.status = 400;
        return answer(res, 400, errorDocument("InvalidRequest", "Content-MD5 is required"));
      }
      if (md5 !== undefined && createHash("md5").update(body).digest("base64") !== md5) {
        entry.status = 400;
        return answer(res, 400, errorDocument("BadDigest", "The Content-MD5 you specified did not match what we received"));
      }
    }
    if (fault?.kind === "status") {
      entry.status = fault.status;
      return answer(res, fault.status, fault.body ?? "", fault.type ?? "application/xml");
    }
    if (fault?.kind === "listing") {
      entry.status = 200;
      return answer(res, 200, syntheticListing(fault, query));
    }
    if (fault?.kind === "redirect") {
      entry.status = 307;
      res.writeHead(307, { Location: fault.location, "Content-Length": 0 });
      return res.end();
    }
    const { bucket, rest } = route(req, rawPath);
    const forwardedQuery = rawQuery ? rawQuery.split("&").filter((part) => !part.startsWith("X-Amz-")).join("&") : "";
    const target = `/${encodeURIComponent(bucket)}${rest === "/" ? "" : rest}${forwardedQuery ? "?" + forwardedQuery : ""}`;
    const isListing = req.method === "GET" && (rest === "/" || rest === "") && query.some(([name, value]) => name === "list-type" && value === "2");
    const wantsUrl = query.some(([name, value]) => name === "encoding-type" && value === "url");
    const token = query.find(([name]) => name === "continuation-token")?.[1];
    let edit;
    if (isListing && (wantsUrl || fault?.kind === "repeat_token"))
      edit = (xml) => {
        let out = wantsUrl ? encodeListing(xml) : xml;
        if (fault?.kind === "repeat_token" && token !== undefined)
          out = out.replace(/<NextContinuationToken>[^<]*<\/NextContinuationToken>/, `<NextContinuationToken>${token}</NextContinuationToken>`);
        return out;
      };
    if (fault?.kind === "rewrite") edit = (text) => text.replace(fault.from, fault.to);
    if (fault?.kind === "completion_error")
      edit = (_, status) => (status >= 200 && status < 300 ? errorDocument(fault.code, "injected") : _);
    if (backendKind === "moto" && req.method === "GET" && query.some(([name]) => name === "uploadId")) {
      // moto names the root element of a part listing otherwise than S3 does.
      const then = edit;
      edit = (text, status) => {
        const named = text.replaceAll("ListPartsResponse", "ListPartsResult");
        return then ? then(named, status) : named;
      };
    }
    if (fault?.kind === "drop_body") {
      const status = await new Promise((resolve) => {
        const out = http.request({ host: "127.0.0.1", port: backend.port, method: req.method, path: target, headers: backendHeaders(req, backend) }, (back) => {
          res.writeHead(back.statusCode, back.headers);
          let sent = 0;
          const half = Number(back.headers["content-length"] || 0) / 2;
          back.on("data", (chunk) => {
            if (sent + chunk.length >= half) {
              res.write(chunk.subarray(0, Math.max(0, half - sent)));
              res.socket.destroy();
              back.destroy();
              resolve(back.statusCode);
              return;
            }
            sent += chunk.length;
            res.write(chunk);
          });
        });
        out.end();
      });
      entry.status = status;
      return;
    }
    entry.status = await forward(backend, req, res, target, body, edit);
  });
  server.listen(0, "127.0.0.1", () => {
    process.stdout.write(JSON.stringify({ port: server.address().port }) + "\n");
  });
  const end = () => process.exit(0);
  process.on("SIGTERM", end);
  process.on("SIGINT", end);
  process.stdin.on("end", end);
  process.stdin.resume();
}

main().catch((failure) => {
  process.stderr.write(`stand-in: ${failure.message}\n`);
  process.exit(1);
});
