#!/usr/bin/python3
"""Parses every XML document of the feed corpus and the sample feeds with feedtool and with Debian's
python3-feedparser, and compares what both read: the number of entries and each entry's id, link,
title and date. Every difference must be one the table below explains; a document that the table
names but that no longer differs is reported too, so that the table stays true.

Usage: compare_feedparser.py FEEDTOOL FIXTURES_DIR
"""

import calendar
import html
import json
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import feedparser

BASE = "http://example.test/feed.xml"

# Why the two parsers read a document differently, by reason.
REASONS = {
    "cut": "the document is not well-formed XML (a cut end tag, an unclosed CDATA section); feedparser's "
    "loose parser reads it anyway, ours refuses malformed XML as unparsable",
    "cdf": "a CDF document: not a feed dialect the program reads",
    "not-a-dialect": "RSS item elements inside an Atom feed, or Atom elements without their namespace inside "
    "RSS: feedparser mixes the dialects, we read each root's own vocabulary",
    "id-is-not-link": "feedparser uses an Atom id (or an RSS guid it judges a link) as the entry's link; our "
    "Atom links come only from link elements with an href",
    "link-without-href": "an Atom link element holds its address as text instead of in href; feedparser reads "
    "the text, ours needs the href (so no link, and entries without id or link that are "
    "otherwise the same get one key and collapse)",
    "id-as-written": "feedparser resolves a relative id against the base address; our key is the id as "
    "written, since it names the entry rather than an address",
    "same-key": "entries with equal ids, or without ids and with equal content, have one key; we keep the "
    "first, feedparser keeps both",
    "title-unescaped-twice": "a title whose markup is escaped once more is read twice as HTML, so the "
    "escaped tag goes; feedparser keeps it as text",
    "first-element-wins": "an entry repeats an element; we read the first, feedparser the last",
    "more-dates": "we take Atom 0.3 created and dcterms:created as the publication date when nothing else "
    "gives one; feedparser does not",
    "entity-not-expanded": "the document declares an entity in its DTD; we never expand declared entities",
    "serialised-address": "addresses are written in their standard serialised form (host in lower case, "
    "percent-encoding as URLs are written)",
    "no-title": "the entry has no title or text of its own; feedparser takes a title from a nested element "
    "(inside a category), we fall back to the entry's id",
    "base64-title": "a base64 Atom 0.3 title: feedparser keeps the decoded markup as text, ours reads it as "
    "HTML (so <b> goes)",
    "text-not-base64": "an Atom 1.0 title of a type that is neither text nor XML: feedparser decodes it as "
    "base64, ours keeps it as written, since Atom puts base64 only in content and a plain title "
    "would decode into garbage",
}

EXPLAINED = {
    "feed-corpus/entities/hex_entity_x_lowercase.xml": "cut",
    "feed-corpus/entities/hex_entity_x_uppercase.xml": "cut",
    "feed-corpus/entities/query_variable_entry.xml": "cut",
    "feed-corpus/illformed/rdf_channel_empty_textinput.xml": "cut",
    "feed-corpus/illformed/rss_incomplete_cdata.xml": "cut",
    "feed-corpus/illformed/rss_item_link_corrupted_ampersands.xml": "cut",
    "feed-corpus/wellformed/atom/entry_created.xml": "more-dates",
    "feed-corpus/wellformed/atom/entry_created_multiple_values.xml": "more-dates",
    "feed-corpus/wellformed/atom/entry_created_parsed.xml": "more-dates",
    "feed-corpus/wellformed/rss/item_dcterms_created.xml": "more-dates",
    "feed-corpus/wellformed/rss/item_dcterms_created_parsed.xml": "more-dates",
    "feed-corpus/wellformed/atom/entry_id.xml": "id-is-not-link",
    "feed-corpus/wellformed/atom/entry_id_map_guid.xml": "id-is-not-link",
    "feed-corpus/wellformed/atom10/entry_id.xml": "id-is-not-link",
    "feed-corpus/wellformed/atom10/entry_id_map_guid.xml": "id-is-not-link",
    "feed-corpus/wellformed/atom10/entry_id_no_normalization_1.xml": "id-is-not-link",
    "feed-corpus/wellformed/atom10/entry_id_no_normalization_2.xml": "id-is-not-link",
    "feed-corpus/wellformed/atom10/entry_id_no_normalization_3.xml": "id-is-not-link",
    "feed-corpus/wellformed/atom10/entry_id_no_normalization_4.xml": "id-is-not-link",
    "feed-corpus/wellformed/atom10/entry_id_no_normalization_5.xml": "id-is-not-link",
    "feed-corpus/wellformed/atom10/entry_id_no_normalization_6.xml": "id-is-not-link",
    "feed-corpus/wellformed/atom10/entry_id_no_normalization_7.xml": "id-is-not-link",
    "feed-corpus/wellformed/atom10/entry_id_with_attributes.xml": "id-as-written",
    "feed-corpus/wellformed/base/http_entry_id_base_content_location.xml": "id-as-written",
    "feed-corpus/wellformed/base/http_entry_id_base_docuri.xml": "id-as-written",
    "feed-corpus/wellformed/lang/http_content_language_entry_title_inherit_2.xml": "id-as-written",
    "feed-corpus/wellformed/node_precedence/atom10_id.xml": "same-key",
    "feed-corpus/wellformed/node_precedence/atom10_arbitrary_element.xml": "same-key",
    "feed-corpus/wellformed/node_precedence/atom10_title.xml": "same-key",
    "feed-corpus/wellformed/lang/entry_content_xml_lang_blank_3.xml": "same-key",
    "feed-corpus/wellformed/base/http_entry_contributor_url_base_content_location.xml": "not-a-dialect",
    "feed-corpus/wellformed/base/http_entry_contributor_url_base_docuri.xml": "not-a-dialect",
    "feed-corpus/wellformed/atom/entry_link_no_href.xml": "link-without-href",
    "feed-corpus/wellformed/atom/entry_link_no_href_link_priority.xml": "link-without-href",
    "feed-corpus/wellformed/atom/entry_link_rel_enclosure_no_href.xml": "link-without-href",
    "feed-corpus/wellformed/atom10/entry_link_no_href.xml": "link-without-href",
    "feed-corpus/wellformed/atom10/entry_link_no_href_link_priority.xml": "link-without-href",
    "feed-corpus/wellformed/atom10/entry_link_rel_enclosure_no_href.xml": "link-without-href",
    "feed-corpus/wellformed/atom/entry_title_inline_markup_2.xml": "title-unescaped-twice",
    "feed-corpus/wellformed/atom10/entry_title_inline_markup_2.xml": "title-unescaped-twice",
    "feed-corpus/wellformed/atom/entry_title_base64_2.xml": "base64-title",
    "feed-corpus/wellformed/atom10/entry_title_base64.xml": "text-not-base64",
    "feed-corpus/wellformed/atom10/entry_title_base64_2.xml": "text-not-base64",
    "feed-corpus/wellformed/atom/entry_updated_multiple_values.xml": "first-element-wins",
    "feed-corpus/wellformed/base/cdf_item_abstract_xml_base.xml": "cdf",
    "feed-corpus/wellformed/cdf/item_abstract_map_description.xml": "cdf",
    "feed-corpus/wellformed/cdf/item_abstract_map_summary.xml": "cdf",
    "feed-corpus/wellformed/cdf/item_href_map_link.xml": "cdf",
    "feed-corpus/wellformed/cdf/item_href_map_links.xml": "cdf",
    "feed-corpus/wellformed/cdf/item_lastmod.xml": "cdf",
    "feed-corpus/wellformed/cdf/item_lastmod_parsed.xml": "cdf",
    "feed-corpus/wellformed/cdf/item_title.xml": "cdf",
    "feed-corpus/wellformed/namespace/unknown-namespace.xml": "not-a-dialect",
    "feed-corpus/wellformed/psc/rss2.0simplechapter.xml": "not-a-dialect",
    "feed-corpus/wellformed/rss/entity_in_doctype.xml": "entity-not-expanded",
    "feed-corpus/wellformed/rss/item_category_image.xml": "no-title",
    "feed-corpus/wellformed/rss/item_image_link_bleed.xml": "serialised-address",
    "feed-corpus/wellformed/rss/item_image_link_conflict.xml": "serialised-address",
}


def plain(text):
    """Markup left out and references decoded, words joined by single spaces."""
    text = re.sub(r"<[^>]*>", " ", text or "")
    return " ".join(html.unescape(text).split())


def http_or_none(link):
    return link if link and re.match(r"https?://", link) else None


def ours(tool, path):
    run = subprocess.run([tool, "parse", path, BASE], capture_output=True, timeout=60)
    if run.returncode not in (0, 1):
        return {"crash": run.returncode, "stderr": run.stderr.decode(errors="replace")}
    return json.loads(run.stdout)


def theirs(path):
    with open(path, "rb") as file:
        return feedparser.parse(file.read(), response_headers={"content-location": BASE})


def differences(mine, other):
    if "crash" in mine:
        return [f"feedtool failed: {mine}"]
    found = []
    items = mine.get("items", [])
    if len(items) != len(other.entries):
        found.append(f"entries: feedparser {len(other.entries)}, ours {len(items)} {mine.get('error', '')}".strip())
    for i, (entry, item) in enumerate(zip(other.entries, items)):
        their_id = (entry.get("id") or "").strip()
        if their_id and their_id != item["key"]:
            found.append(f"id[{i}]: {their_id!r} vs {item['key']!r}")
        if http_or_none(entry.get("link")) != item["url"]:
            found.append(f"link[{i}]: {entry.get('link')!r} vs {item['url']!r}")
        their_title = plain(entry.get("title"))
        if their_title and their_title[:299] != item["title"][:299]:
            found.append(f"title[{i}]: {their_title!r} vs {item['title']!r}")
        when = entry.get("published_parsed") or entry.get("updated_parsed")
        their_date = time.strftime("%Y-%m-%dT%H:%M:%S", when) if when else None
        our_date = item["published_at"][:19] if item["published_at"] else None
        if their_date != our_date:
            found.append(f"date[{i}]: {their_date} vs {our_date}")
    return found


def main():
    tool, fixtures = sys.argv[1], sys.argv[2]
    paths = []
    for folder in ("feed-corpus", "feed-samples"):
        for directory, _, names in os.walk(os.path.join(fixtures, folder)):
            paths += [os.path.join(directory, name) for name in names if name.endswith(".xml")]
    paths.sort()
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        mine = list(pool.map(lambda path: ours(tool, path), paths))
    unexplained, stale, explained = [], [], 0
    for path, result in zip(paths, mine):
        name = os.path.relpath(path, fixtures)
        found = differences(result, theirs(path))
        if found and name in EXPLAINED:
            explained += 1
        elif found:
            unexplained.append(f"{name}: " + "; ".join(found))
        elif name in EXPLAINED:
            stale.append(f"{name}: explained as {EXPLAINED[name]!r} but no longer differs")
    for line in unexplained + stale:
        print(line)
    print(f"{len(paths)} documents, {explained} explained differences, {len(unexplained)} unexplained, "
          f"{len(stale)} stale explanations")
    return 1 if unexplained or stale else 0


if __name__ == "__main__":
    assert all(reason in REASONS for reason in EXPLAINED.values())
    sys.exit(main())
