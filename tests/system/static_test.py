"""The installer's pages: "/" and everything under /static/ come from /www/installDaemon/dist,
with the standard file responder's types, conditional requests, ranges and redirects."""
from urllib.parse import urljoin

import pytest

import machine

PAGES = machine.sample_pages()
NOT_FOUND = b'{"code":false,"msg":"404 not found","data":null}\n'


def media_type(r):
    return r.headers["Content-Type"].split(";")[0].strip()


@pytest.mark.parametrize("method,target", [("GET", "/"), ("GET", "/static/"), ("POST", "/"),
                                           ("GET", "/static/?v=2")])
def test_root_page(box, method, target):
    r = box.request(method, target)
    assert (r.status, r.body) == (200, PAGES["index.html"])
    assert media_type(r) == "text/html"


@pytest.mark.parametrize("rel,types", [
    ("js/app.js", {"text/javascript", "application/javascript"}),
    ("css/app.css", {"text/css"}),
    ("img/logo.png", {"image/png"}),
    ("data/notes.txt", {"text/plain"}),
])
def test_files_with_their_types(box, rel, types):
    r = box.request("GET", f"/static/{rel}")
    assert (r.status, r.body) == (200, PAGES[rel])
    assert media_type(r) in types


@pytest.mark.parametrize("target", ["/static", "/index.html", "/js/app.js", "/staticx/js/app.js"])
def test_only_root_and_static_prefix_are_static(box, target):
    r = box.request("GET", target)
    assert (r.status, r.body) == (404, NOT_FOUND)


def test_not_modified_since_last_modified(box):
    first = box.request("GET", "/static/js/app.js")
    stamp = first.headers["Last-Modified"]
    assert stamp.endswith(" GMT")
    again = box.request("GET", "/static/js/app.js", headers={"If-Modified-Since": stamp})
    assert (again.status, again.body) == (304, b"")


@pytest.mark.parametrize("range_,body,content_range", [
    ("bytes=0-3", b"0123", "bytes 0-3/37"),
    ("bytes=-4", b"xyz\n", "bytes 33-36/37"),
    ("bytes=30-", b"uvwxyz\n", "bytes 30-36/37"),
])
def test_byte_ranges(box, range_, body, content_range):
    r = box.request("GET", "/static/data/notes.txt", headers={"Range": range_})
    assert (r.status, r.body) == (206, body)
    assert r.headers["Content-Range"] == content_range


@pytest.mark.parametrize("target,status,body", [
    ("/static/missing.js", 404, b"404 page not found\n"),
    ("/static/js/missing/x.js", 404, b"404 page not found\n"),
    ("/static/../x", 400, b"invalid URL path\n"),
    ("/static/js/../../etc/passwd", 400, b"invalid URL path\n"),
    ("/static/js/app.js%00.png", 400, b"invalid URL path\n"),
    ("/static/js%00/app.js", 400, b"invalid URL path\n"),
    ("/static/" + "n" * 300, 404, b"404 page not found\n"),
    ("/static" + ("/" + "d" * 200) * 25, 404, b"404 page not found\n"),
])
def test_plain_text_errors(box, target, status, body):
    r = box.request("GET", target)
    assert (r.status, r.body) == (status, body)
    assert media_type(r) == "text/plain"


@pytest.mark.parametrize("target,to", [
    ("/static/sub/index.html", "/static/sub/"),
    ("/static/sub", "/static/sub/"),
    ("/static/nosub", "/static/nosub/"),
    ("/static/sub?v=1", "/static/sub/?v=1"),
])
def test_redirects_to_the_directory(box, target, to):
    r = box.request("GET", target)
    assert r.status == 301
    assert urljoin(target, r.headers["Location"]) == to


@pytest.mark.parametrize("target,to", [
    ("/static/js/app.js/", "/static/js/app.js"),
    ("/static/js/app.js//?v=1", "/static/js/app.js?v=1"),
    ("/static/js/app.js%2F", "/static/js/app.js"),
])
def test_redirects_a_file_to_the_form_without_slash(box, target, to):
    r = box.request("GET", target)
    assert r.status == 301
    assert urljoin(target, r.headers["Location"]) == to
    assert box.request("GET", to).body == PAGES["js/app.js"]


def test_directory_with_and_without_index(box):
    r = box.request("GET", "/static/sub/")
    assert (r.status, r.body) == (200, PAGES["sub/index.html"])
    listing = box.request("GET", "/static/nosub/")
    assert listing.status == 200
    assert b'href="readme.txt"' in listing.body
