"""HTTP sources: real servers, and a scripted one for what real servers don't do every day."""
import random
import re
import signal
import socket
import struct
import time

import pytest

import tsfile as ts
import tsmodel
from conftest import DEADLINE, SHM, SNAPSHOTS_HERE, ffmpeg_input, free_port, listening, need, wait_until
from netns import island, sample_datagrams  # noqa: F401

HEAD = b"HTTP/1.1 200 OK\r\n\r\n"
HEAD_LIMIT = 1023  # bytes of a reply that are looked at for the end of its head
BODY = b"".join(sample_datagrams(100))
PACKET = 188
REQUEST = ("GET {target} HTTP/{version}\r\nHost: {host}\r\nConnection: close\r\nUser-Agent: kvt\r\n"
           "Accept: text/html,video/*, application/*\r\nAccept-Language: en-US,en,ru\r\n"
           "Accept-Charset: ISO-8859-1,UTF-8\r\nCache-Control: no-cache\r\n\r\n")


def open_url(kvt, url, *args, inside=(), extra=""):
    kvt.write_config(level="debug", extra=SNAPSHOTS_HERE + extra)
    return kvt.start("-T", "-i", url, "-S", "chan1", *args, inside=inside)


def request_of(connection):
    """All that comes until the end of a request's head."""
    connection.settimeout(DEADLINE)
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        piece = connection.recv(4096)
        assert piece, f"closed behind {data!r}"
        data += piece
    return data


@pytest.fixture
def exchange(tcp_server):
    """Starts a run on the scripted server, and gives the connection on which its request has come."""
    def start(kvt, *args, target="/a.ts", extra=""):
        server = tcp_server()
        open_url(kvt, f"http://127.0.0.1:{server.port}{target}", *args, extra=extra)
        connection = server.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request_of(connection)
        return connection

    return start


def reset(connection):
    """Closes with a reset instead of an orderly end."""
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()


def assert_orderly(kvt):
    assert list(SHM.glob(f"mmr.{kvt.pid}.*")) == []
    assert "kvt shut down" in kvt.log_text()
    for complaint in ("AddressSanitizer", "LeakSanitizer", "runtime error", "free(): invalid"):
        assert complaint not in kvt.stderr()


# ---- what kvt asks for ----


@pytest.mark.parametrize("rest, target", [
    ("/live/a.ts?x=1", "/live/a.ts?x=1"),
    ("/", "/"),
    ("", "/"),
    ("?x=1", "/?x=1"),
    ("/a.ts?", "/a.ts"),            # a mark without a query goes
    ("/a?b?c", "/a?b?c"),
    ("/a?b/", "/a?b/"),             # what ends in a slash has no query, and is sent as it is
    ("/a%20b;c=1#d", "/a%20b;c=1#d"),  # nothing is decoded, nothing cut
    ("//a//b", "//a//b"),
])
@pytest.mark.parametrize("args, version", [([], "1.1"), (["-H"], "1.0")])
def test_the_request_to_the_byte(kvt, tcp_server, rest, target, args, version):
    server = tcp_server()
    open_url(kvt, f"http://127.0.0.1:{server.port}{rest}", *args)
    request = request_of(server.accept())
    assert request.decode() == REQUEST.format(target=target, version=version, host=f"127.0.0.1:{server.port}")


@pytest.mark.parametrize("url, host", [
    ("HTTP://127.0.0.1:{port}/a", "127.0.0.1:{port}"),
    ("  http://127.0.0.1:{port}/a", "127.0.0.1:{port}"),
    ("http://name:word@127.0.0.1:{port}/a", "127.0.0.1:{port}"),  # no password is sent
    ("http://localhost:{port}/a", "localhost:{port}"),            # the first of its addresses that answers
])
def test_the_host_as_the_url_writes_it(kvt, tcp_server, url, host):
    server = tcp_server()
    open_url(kvt, url.format(port=server.port))
    request = request_of(server.accept())
    assert request.decode() == REQUEST.format(target="/a", version="1.1", host=host.format(port=server.port))


def test_an_ipv6_host_loses_its_brackets(kvt, tcp_server):
    """By design; servers that check the host refuse it, a name in the URL helps."""
    server = tcp_server(host="::1")
    open_url(kvt, f"http://[::1]:{server.port}/a.ts")
    request = request_of(server.accept())
    assert request.decode() == REQUEST.format(target="/a.ts", version="1.1", host=f"::1:{server.port}")


@pytest.mark.parametrize("url, family, target, host", [
    ("http://127.0.0.1/a.ts", socket.AF_INET, "/a.ts", "127.0.0.1"),
    ("http://127.0.0.1", socket.AF_INET, "/", "127.0.0.1"),
    ("http://[::1]/a.ts", socket.AF_INET6, "/]/a.ts", "::1"),  # by design the bracket is part of the target
])
def test_without_a_port_it_is_80_and_the_request_names_none(kvt, island, url, family, target, host):
    with island.socket(family, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1" if family == socket.AF_INET else "::1", 80))
        listener.listen()
        open_url(kvt, url, inside=island.inside)
        connection, _ = listener.accept()
        with connection:
            assert request_of(connection).decode() == REQUEST.format(target=target, version="1.1", host=host)


def test_http_1_0_can_be_asked_for_in_the_configuration_outside_its_group(kvt, tcp_server):
    server = tcp_server()
    kvt.write_config()
    kvt.config_path.write_text(kvt.config_path.read_text() + "\nsource: { use_http10_get = true; };\n")
    kvt.start("-T", "-i", f"http://127.0.0.1:{server.port}/a", "-S", "chan1")
    assert request_of(server.accept()).startswith(b"GET /a HTTP/1.0\r\n")


# ---- replies that open the source ----


@pytest.mark.parametrize("head", [
    HEAD,
    b"HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 5\r\n\r\n",
    b"HTTP/1.1 200 OK\nServer: x\n\n",
    b"HTTP/2.0 200 Certainly-not-what-anybody-would-call-it, but well\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nLocation: http://elsewhere/\r\nTransfer-Encoding: chunked\r\n\r\n",
    HEAD[:-2] + b"X: " + b"x" * (HEAD_LIMIT - len(HEAD) - 5) + b"\r\n\r\n",
], ids=["shortest", "1.0", "newlines", "reason", "headers-unheeded", "longest"])
@pytest.mark.parametrize("together", [0, PACKET, 500, 1100])
def test_the_bytes_behind_the_head_are_the_first_of_the_ring(any_build_kvt, exchange, head, together):
    kvt = any_build_kvt
    with exchange(kvt) as connection:
        connection.sendall(head + BODY[:together])
        if len(head) + together >= HEAD_LIMIT or together == 0:
            kvt.wait_reading()
        else:
            kvt.wait_log(rf"joining HTTP tail of {together} bytes")
        connection.sendall(BODY[together:])
        wait_until(lambda: kvt.snapshot() == BODY, "the body in the ring")
    assert kvt.wait() == 0
    assert "== EOD, connection broken? ==" in kvt.log_text()
    assert_orderly(kvt)


def test_a_head_that_comes_byte_by_byte(any_build_kvt, exchange):
    kvt = any_build_kvt
    with exchange(kvt) as connection:
        for number, byte in enumerate(HEAD, 1):
            connection.sendall(bytes([byte]))
            wait_until(lambda: kvt.log_text().count("recv_http_response: read 1 bytes from fd=") == number,
                       "the byte to be taken")
        connection.sendall(BODY)
        wait_until(lambda: kvt.snapshot() == BODY, "the body in the ring")
    assert kvt.wait() == 0


def test_a_return_and_two_newlines_end_a_head_with_the_byte_behind_them(kvt, exchange):
    with exchange(kvt) as connection:
        connection.sendall(b"HTTP/1.1 200 OK\r\n\n")
        kvt.wait_log("no HTTP EOD marker found, 18 bytes read")
        connection.sendall(BODY)
        wait_until(lambda: kvt.snapshot() == BODY, "the body in the ring")


def test_what_comes_with_the_head_is_kept_and_not_analyzed(kvt, exchange):
    """The tables stand in the first packets: those that came with the head are the ring's, the analyzer waits on."""
    packets = list(ts.packets(BODY))
    tables_end = max(at for at, packet in enumerate(packets[:5]) if ts.pid(packet) in (0, 0x1000)) + 1
    together = tables_end * PACKET
    assert len(HEAD) + together < HEAD_LIMIT
    with exchange(kvt, "-A", "skipped_pkts=9000") as connection:
        connection.sendall(HEAD + BODY[:together])
        kvt.wait_log(rf"joining HTTP tail of {together} bytes")
        connection.sendall(BODY[together:together + 3 * PACKET])
        wait_until(lambda: kvt.snapshot() == BODY[:together + 3 * PACKET], "the packets in the ring")
        assert "streams from PMT" not in kvt.log_text()
        connection.sendall(BODY[together + 3 * PACKET:])
        kvt.wait_log("Added 4 streams from PMT")


@pytest.mark.parametrize("length, status", [(1, 14), (PACKET - 1, 14), (PACKET, 0)])
def test_what_comes_with_the_head_must_show_what_stream_it_is(kvt, exchange, length, status):
    """By design the first bytes decide alone, and less than a packet of them is no stream."""
    with exchange(kvt) as connection:
        connection.sendall(HEAD + BODY[:length])
        if status == 0:
            kvt.wait_reading()
    assert kvt.wait() == status
    if status:
        assert f"init_kvti_ctx: failed to join HTTP tail of {length} bytes, rc=-14" in kvt.log_text()


def test_an_empty_body_is_an_orderly_end(any_build_kvt, exchange):
    kvt = any_build_kvt
    with exchange(kvt) as connection:
        connection.sendall(HEAD)
    assert kvt.wait() == 0
    assert "== EOD, connection broken? ==" in kvt.log_text()
    assert_orderly(kvt)


# ---- replies that don't ----


@pytest.mark.parametrize("reply, text", [
    (b"HTTP/1.1 200\r\n\r\n", "parsed 3 < 4 elements"),
    (b"HTTP/1.1 200 \r\n\r\n", "parsed 3 < 4 elements"),
    (b"HTTP/1.1 204 No Content\r\n\r\n", "expected HTTP 200, got HTTP 204"),
    (b"HTTP/1.1 206 Partial Content\r\n\r\n" + BODY, "expected HTTP 200, got HTTP 206"),
    (b"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1/\r\n\r\n", "expected HTTP 200, got HTTP 301"),
    (b"HTTP/1.1 404 Not Found\r\n\r\n", "expected HTTP 200, got HTTP 404"),
    (b"HTTP/1.1 100 Continue\r\n\r\n" + HEAD + BODY, "expected HTTP 200, got HTTP 100"),
    (b"HTTP/1.1 -200 OK\r\n\r\n", "expected HTTP 200, got HTTP -200"),
    (b"http/1.1 200 OK\r\n\r\n" + BODY, "parsed 0 < 4 elements"),
    (b"ICY 200 OK\r\n\r\n" + BODY, "parsed 0 < 4 elements"),
    (b"HTTP/1.1 two OK\r\n\r\n", "parsed 2 < 4 elements"),
    (b"\r\n\r\n" + HEAD, "parsed 0 < 4 elements"),
    (b"\0\r\n\r\n", "parsed -1 < 4 elements"),
    (HEAD[:-2] + b"X: " + b"x" * (HEAD_LIMIT - len(HEAD) - 4) + b"\r\n\r\n" + BODY,
     "buffer already full, yet no HTTP EOD"),
    (b"HTTP/1.1 200 OK\r\nX: " + b"x" * 100000, "buffer already full, yet no HTTP EOD"),
    (BODY, "buffer already full, yet no HTTP EOD"),
    (b"HTTP/1.1 200 OK\r\nServer: x\r\n", "connection broken"),
    (b"HTTP/1.1 200 OK\r\n\n", "connection broken"),
    (b"H", "connection broken"),
    (b"", "connection broken"),
], ids=lambda value: repr(value[:30]) if isinstance(value, bytes) else "")
def test_a_reply_that_opens_no_source(any_build_kvt, exchange, reply, text):
    kvt = any_build_kvt
    with exchange(kvt) as connection:
        try:
            connection.sendall(reply)
        except (ConnectionResetError, BrokenPipeError):
            pass
    assert kvt.wait() == 1
    assert text in kvt.log_text()
    assert "Reading (" not in kvt.log_text()
    assert_orderly(kvt)


def test_a_reset_before_the_end_of_the_head(any_build_kvt, exchange):
    kvt = any_build_kvt
    connection = exchange(kvt)
    connection.sendall(b"HTTP/1.1 200")
    kvt.wait_log("12 bytes read from fd")
    reset(connection)
    assert kvt.wait() == 1
    assert re.search(r"recv_http_response: client \[fd=\d+\] connection broken", kvt.log_text())
    assert_orderly(kvt)


@pytest.mark.parametrize("seed", range(4))
def test_random_bytes_as_a_reply(any_build_kvt, exchange, seed):
    kvt = any_build_kvt
    noise = random.Random(seed).randbytes(5000)
    ends = [at for at in (noise.find(b"\n\n"), noise.find(b"\r\n\r\n")) if 0 <= at < HEAD_LIMIT - 4]
    with exchange(kvt) as connection:
        try:
            connection.sendall(noise)
        except (ConnectionResetError, BrokenPipeError):
            pass
    assert kvt.wait() == 1
    assert ("4 elements" if ends else "buffer already full, yet no HTTP EOD") in kvt.log_text()
    assert_orderly(kvt)


def test_a_server_that_is_not_there(any_build_kvt):
    kvt = any_build_kvt
    open_url(kvt, f"http://127.0.0.1:{free_port(socket.SOCK_STREAM)}/a.ts")
    assert kvt.wait() == 1
    assert re.search(r"connect\(\d+, 0x[0-9a-f]+, 16\) ERROR\(111\)", kvt.log_text())
    # By design the exchange is tried all the same, and fails on a descriptor that was never there.
    assert "error sending HTTP request to fd=-1" in kvt.log_text()
    assert_orderly(kvt)


# ---- time ----


@pytest.mark.parametrize("sent", [b"", b"HTTP/1.1 200 OK\r\n"])
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT])
def test_a_silent_server_is_waited_for_until_a_signal(kvt, exchange, sent, number):
    with exchange(kvt) as connection:
        connection.sendall(sent)
        kvt.wait_log("bytes read from fd" if sent else "reading HTTP response from fd=")
        assert kvt.stop(number) == 1
    assert f"Received QUIT-SIG({int(number)}), will exit now." in kvt.log_text()
    assert_orderly(kvt)


@pytest.mark.parametrize("number", [signal.SIGURG, signal.SIGUSR2])
def test_a_wish_for_a_snapshot_does_not_end_the_wait_for_a_reply(kvt, exchange, number):
    with exchange(kvt) as connection:
        kvt.wait_log("reading HTTP response from fd=")
        kvt.send(number)
        kvt.wait_log(rf"Received snapshot-SIG\({int(number)}\)")
        connection.sendall(HEAD + BODY[:500])
        if number == signal.SIGURG:
            assert wait_until(kvt.snapshot_notes, "the snapshot that was asked for")[0][0] == "500"
        else:
            kvt.wait_log("take snapshot as soon as tail >= 2 Mb")
        connection.sendall(BODY[500:])
        assert kvt.stop() == 0


def test_the_read_time_out_counts_from_the_first_read_and_not_for_the_reply(kvt, exchange):
    with exchange(kvt, extra="source: { read_tmout_ms = 100; };") as connection:
        time.sleep(0.4)  # it is time itself that must not matter here
        connection.sendall(HEAD + BODY)
        assert kvt.wait() == 11
    assert re.search(r"recv\(fd\d+,...\) rc=-1 ERROR\(11\)", kvt.log_text())


def test_a_reset_in_the_middle_of_the_body(kvt, exchange):
    connection = exchange(kvt)
    connection.sendall(HEAD + BODY)
    wait_until(lambda: kvt.snapshot() == BODY, "the body in the ring")
    reset(connection)
    assert kvt.wait() == 104
    assert_orderly(kvt)


# ---- real servers ----


NGINX = """
daemon off; master_process off; worker_processes 1; pid {folder}/pid; error_log {folder}/error.log;
events {{ worker_connections 64; }}
http {{
    log_format asked '$request|$status|$http_host|$http_user_agent';
    access_log {folder}/access.log asked;
    client_body_temp_path {folder}/t1; proxy_temp_path {folder}/t2; fastcgi_temp_path {folder}/t3;
    uwsgi_temp_path {folder}/t4; scgi_temp_path {folder}/t5;
    default_type video/mp2t;
    server {{
        listen 127.0.0.1:{port};
        listen [::1]:{port};
        root {folder}/www;
        location = /slow.ts {{ alias {folder}/www/large.ts; limit_rate_after 300k; limit_rate 300k; }}
        location = /moved.ts {{ return 301 /large.ts; }}
        location = /nothing.ts {{ return 204; }}
        location = /live.ts {{ proxy_pass http://127.0.0.1:{upstream}; proxy_buffering off; }}
    }}
}}
"""


def damaged(data):
    """Drops a packet of the second half now and then."""
    packets = list(ts.packets(data))
    return b"".join(packet for at, packet in enumerate(packets) if at < len(packets) // 2 or at % 97)


class Nginx:
    def __init__(self, folder, start):
        self.folder, self.port, self.upstream = folder, free_port(socket.SOCK_STREAM), free_port(socket.SOCK_STREAM)
        (folder / "www").mkdir(parents=True)
        (folder / "nginx.conf").write_text(NGINX.format(folder=folder, port=self.port, upstream=self.upstream))
        start("nginx", "-p", folder, "-e", folder / "error.log", "-c", folder / "nginx.conf")
        wait_until(lambda: listening(self.port), "nginx to listen")

    def put(self, data):
        (self.folder / "www" / "large.ts").write_bytes(data)

    def url(self, path, host="127.0.0.1"):
        return f"http://{host}:{self.port}/{path}"

    def asked(self):
        return (self.folder / "access.log").read_text().splitlines()


@pytest.fixture
def nginx(sender, tmp_path):
    need("nginx")
    return Nginx(tmp_path / "nginx", sender)


def test_a_large_file_from_nginx_at_full_speed(kvt, nginx, clean_stream):
    data = damaged(clean_stream[:len(clean_stream) // PACKET * PACKET]) * 30
    nginx.put(data)
    expected = tsmodel.continuity_breaks(list(ts.packets(data)))
    assert len(data) > 20 << 20 and len(expected) > 500
    open_url(kvt, nginx.url("large.ts?from=kvt"))
    assert kvt.wait() == 0
    assert [(int(f[3]), int(f[5]), int(f[6])) for f in kvt.alerts("CC-BRK")] == expected
    assert "== EOD, connection broken? ==" in kvt.log_text()
    assert nginx.asked() == [f"GET /large.ts?from=kvt HTTP/1.1|200|127.0.0.1:{nginx.port}|kvt"]
    assert_orderly(kvt)


@pytest.mark.parametrize("args", [[], ["-H"]])
def test_the_ring_begins_where_the_body_of_nginx_does(kvt, nginx, clean_stream, args):
    nginx.put(clean_stream)
    open_url(kvt, nginx.url("slow.ts"), *args)
    kvt.wait_log("Added 4 streams from PMT")
    data = wait_until(lambda: len(taken := kvt.snapshot()) > 300_000 and taken, "the first bytes that are not paced")
    assert data == clean_stream[:len(data)]
    assert kvt.stop() == 0
    assert kvt.alerts("CC-BRK") == []


@pytest.mark.parametrize("path, status", [("none.ts", 404), ("moved.ts", 301), ("nothing.ts", 204), ("live.ts", 502)])
def test_nginx_has_no_stream_there(kvt, nginx, path, status):
    open_url(kvt, nginx.url(path))
    assert kvt.wait() == 1
    assert f"expected HTTP 200, got HTTP {status}" in kvt.log_text()


def test_nginx_refuses_an_ipv6_host_without_brackets_and_takes_a_name(kvt_factory, nginx, clean_stream):
    nginx.put(clean_stream)
    by_address, by_name = kvt_factory("address"), kvt_factory("name")
    open_url(by_address, nginx.url("large.ts", "[::1]"))
    assert by_address.wait() == 1
    assert "expected HTTP 200, got HTTP 400" in by_address.log_text()
    open_url(by_name, nginx.url("large.ts", "localhost"))
    assert by_name.wait() == 0


@pytest.fixture
def ffmpeg_server(sender, clean_stream, tmp_path):
    """ffmpeg as an HTTP server: an endless stream, in chunks, whatever the request says."""
    need("ffmpeg")
    path = tmp_path / "clean.ts"
    path.write_bytes(clean_stream)

    def start(port):
        command = ffmpeg_input(path)
        at = command.index("-i")
        sender(*command[:at], "-stream_loop", "-1", *command[at:], "-f", "mpegts", "-listen", "1",
               f"http://127.0.0.1:{port}")
        wait_until(lambda: listening(port), "ffmpeg to listen")

    return start


def test_an_endless_stream_through_a_proxy_that_takes_the_chunks_off(kvt, nginx, ffmpeg_server):
    ffmpeg_server(nginx.upstream)
    open_url(kvt, nginx.url("live.ts"), "-H")
    kvt.wait_log("Added 4 streams from PMT")
    size = len(kvt.snapshot())
    data = wait_until(lambda: len(taken := kvt.snapshot()) > size + 100_000 and taken, "more of the stream")
    assert tsmodel.continuity_breaks(list(ts.packets(data))) == []
    assert kvt.stop() == 0
    assert kvt.alerts("CC-BRK") == [] and kvt.alerts("LOST-SYNC") == []


def test_the_same_proxy_sends_chunks_to_http_1_1(kvt, nginx, ffmpeg_server):
    ffmpeg_server(nginx.upstream)
    open_url(kvt, nginx.url("live.ts"))
    assert_chunk_marks(kvt)


def test_a_server_that_sends_chunks_to_http_1_0_too_is_no_source(kvt, ffmpeg_server):
    port = free_port(socket.SOCK_STREAM)
    ffmpeg_server(port)
    open_url(kvt, f"http://127.0.0.1:{port}", "-H")
    assert_chunk_marks(kvt)


def assert_chunk_marks(kvt):
    """The stream begins behind a mark, or no stream is seen at all: that depends on how much the first read brings."""
    kvt.wait_log(r"mmr_detect_first: (UNALIGNED data: TS starts at byte \d|no header)")
    if "no header" in kvt.log_text():
        assert kvt.wait() == 14
        return
    assert re.match(rb"[0-9a-f]+\r\n\x47", kvt.snapshot())
    kvt.stop()
    assert_orderly(kvt)


def test_chunk_marks_stand_in_the_ring_and_cost_the_sync(kvt, exchange):
    """The body is taken as it comes, and what a chunk begins and ends with counts as stream."""
    size = 50 * PACKET
    mark = b"%x\r\n" % size
    chunk = BODY[:size]
    behind = b"\r\n" + mark
    with exchange(kvt) as connection:
        connection.sendall(HEAD)
        kvt.wait_reading()
        connection.sendall(mark + chunk)
        kvt.wait_log("UNALIGNED data: TS starts at byte 6, ")
        # At the start of what a read brings a mark is skipped; between packets it costs the sync.
        kvt.wait_log("shifting 6 bytes to TS-sync")
        connection.sendall(behind + chunk)
        kvt.wait_log("shifting 8 bytes to TS-sync")
        assert not kvt.alerts("LOST-SYNC")
        connection.sendall((behind + chunk) * 2)
        kvt.wait_alert("LOST-SYNC")
        assert kvt.snapshot() == mark + chunk + (behind + chunk) * 3
        assert kvt.stop() == 0
