// The bucket form's fields as the person typed them, and the settings the program is sent: the
// endpoint gets its scheme and loses trailing slashes, the prefix is relative and ends in "/".
// A test is only good for the exact settings and secret it was run with.
import type { BucketSettings } from "../../ipc/records";

export const DEFAULT_PREFIX = "tessaly-tack/";
/** The region the program signs for when none is given. */
export const DEFAULT_REGION = "us-east-1";

export interface BucketFields {
  endpoint: string;
  region: string;
  bucket: string;
  prefix: string;
  pathStyle: boolean;
  keyId: string;
  secret: string;
  httpOk: boolean;
}

export const emptyFields = (): BucketFields => ({ endpoint: "", region: "", bucket: "", prefix: DEFAULT_PREFIX, pathStyle: true, keyId: "", secret: "", httpOk: false });

export function normalEndpoint(typed: string): string {
  const endpoint = typed.trim().replace(/\/+$/, "");
  if (endpoint === "" || /^[a-z][a-z0-9+.-]*:\/\//i.test(endpoint)) return endpoint;
  return `https://${endpoint}`;
}

export function normalPrefix(typed: string): string {
  const prefix = typed.trim().replace(/^\/+/, "");
  if (prefix === "") return DEFAULT_PREFIX;
  return prefix.endsWith("/") ? prefix : `${prefix}/`;
}

/** Plain http puts the keys' signatures and the archives on the wire unencrypted. */
export const isPlainHttp = (endpoint: string) => /^http:\/\//i.test(normalEndpoint(endpoint));

export function bucketSettings(fields: BucketFields): BucketSettings {
  const endpoint = normalEndpoint(fields.endpoint);
  return {
    endpoint,
    region: fields.region.trim(),
    bucket: fields.bucket.trim(),
    prefix: normalPrefix(fields.prefix),
    path_style: fields.pathStyle,
    key_id: fields.keyId.trim(),
    // Consent counts only for the endpoint it was given for.
    plain_http_ok: isPlainHttp(endpoint) && fields.httpOk,
  };
}

/** Every field a request needs is there, and plain http was agreed to where it is used. */
export function fieldsComplete(fields: BucketFields): boolean {
  const settings = bucketSettings(fields);
  return settings.endpoint !== "" && settings.bucket !== "" && settings.key_id !== "" && fields.secret !== "" && (!isPlainHttp(settings.endpoint) || fields.httpOk);
}

/** What a test was run with, to compare with what would be saved. */
export const testedKey = (fields: BucketFields) => JSON.stringify([bucketSettings(fields), fields.secret]);

/** A passphrase's length as a person counts it, in characters rather than UTF-16 units. */
export const passphraseLength = (text: string) => [...text].length;
export const MIN_PASSPHRASE = 8;
