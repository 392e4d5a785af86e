#!/usr/bin/env python3
"""Tests of zavik-ref-poold over its sockets: Python peers play the central
server, the clients and (group Card, with a real pcscd and the vsmartcard
reader driver) the card.

usage: test_ref_poold.py --base PORT [unittest args]
(uses the loopback ports PORT..PORT+99; the card port of pcscd is PORT+99)
"""

import os
import random
import socket
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pooltest as pt  # noqa: E402
from pooltest import (APDU, ATR, CARD_NOT_PRESENT, CLIENT, IDENTITY_IN_USE, ILLEGAL_BANK_ID,  # noqa: E402
                      ILLEGAL_CLIENT_ID, ILLEGAL_SLOT_ID, OK, POOLD_T, SERVER, UNKNOWN_SLOTMAP, Closed,
                      ClientLink, ServerPort, create_mapping_req, remove_mapping_req, request,
                      reset_state_req)
from pooltest import golden  # noqa: E402

BASE = 24000


class Ports:
    def __init__(self):
        self.next = BASE

    def pair(self):
        # The range is used again from its start: every daemon of a pair
        # before has been stopped by then, and both sides bind with
        # SO_REUSEADDR.
        if self.next + 2 > BASE + 96:
            self.next = BASE
        p = self.next
        self.next += 2
        return p, p + 1


PORTS = None


class DaemonTest(unittest.TestCase):
    """A fresh daemon per test, with a server port listening for it."""
    faults = ()
    extra = ()
    pcsc = False

    def setUp(self):
        self.server_port, self.client_port = PORTS.pair()
        self.srv = ServerPort(self.server_port)
        self.links = []
        self.d = pt.Daemon(self.server_port, self.client_port, self.faults, self.extra, self.pcsc)

    def tearDown(self):
        for link in self.links:
            link.close()
        self.srv.close()
        if os.environ.get("POOLD_LOG"):
            sys.stderr.write(self.d.stderr())
        alive = self.d.alive()
        rc = self.d.stop()
        if alive and rc == 0:
            self.d.close()
            return
        self.fail("daemon %s (rc %r); its log:\n%s" % ("died" if not alive else "did not stop cleanly",
                                                       rc, self.d.stderr()))

    def bank(self, timeout=5.0):
        p, req = self.srv.bank_up(timeout)
        self.links.append(p)
        return p, req

    def client(self, client_slot=(23, 0), expect=(OK, CARD_NOT_PRESENT)):
        c = ClientLink(self.client_port)
        self.links.append(c)
        if client_slot is False:
            return c
        r = c.connect(client_slot)
        self.assertIn(r, expect)
        return c


# ---------------------------------------------------------------------------

class CodecCrossCheck(unittest.TestCase):
    """The tests' own BER against the golden octets, so that the daemon is
    judged by an independent coding of the same ASN.1."""

    def test_built_messages_match_golden(self):
        cases = [
            ("createMappingReq", pt.create_mapping_req((7, 0), (1, 3), tag=300)),
            ("removeMappingReq", pt.remove_mapping_req((7, 0), (1, 3), tag=128)),
            ("resetStateReq", pt.reset_state_req(tag=0)),
            ("setAtrRes", pt.set_atr_res(OK, tag=8)),
            ("connectBankRes", pt.connect_bank_res(
                OK, pt.identity(SERVER, "central", "zavik-server", "0.1", None), tag=1)),
            ("connectClientReq", pt.connect_client_req(
                (7, 0), pt.identity(CLIENT, "client-7", "zavik", "0.1", "Vektrom"), tag=2)),
            ("tpduModemToCard", pt.tpdu_modem_to_card(
                (7, 0), (1, 3), bytes.fromhex("A0D60000800001020304") + bytes(range(5, 128)),
                (True, True, False, False), tag=70000)),
        ]
        for name, built in cases:
            with self.subTest(name):
                self.assertEqual(built.hex(), golden(name).hex())

    def test_decoding_golden_messages(self):
        self.assertEqual(pt.decode_pdu(golden("connectBankReq")),
                         (2, 1, "connectBankReq",
                          {"identity": {"type": POOLD_T, "name": "bank-A", "software": "zavik-poold",
                                        "swVersion": "0.1"},
                           "bankId": 1, "numberOfSlots": 8, "bound": (bytes.fromhex("7F000001"), 9999)}))
        self.assertEqual(pt.decode_pdu(golden("connectClientRes"))[2:],
                         ("connectClientRes", {"identity": {"type": SERVER, "name": "central",
                                                            "software": "zavik-server", "swVersion": "0.1"},
                                               "result": IDENTITY_IN_USE}))
        self.assertEqual(pt.decode_pdu(golden("createMappingRes"))[2:], ("createMappingRes", {"result": 2}))
        self.assertEqual(pt.decode_pdu(golden("removeMappingRes"))[2:], ("removeMappingRes", {"result": 5}))
        self.assertEqual(pt.decode_pdu(golden("resetStateRes"))[2:], ("resetStateRes", {"result": 0}))
        self.assertEqual(pt.decode_pdu(golden("setAtrReq"))[2:],
                         ("setAtrReq", {"slot": (7, 0), "atr": bytes.fromhex(
                             "3B9F96801FC78031E073FE211B63F100AD830F9000")}))
        v, tag, kind, d = pt.decode_pdu(golden("tpduCardToModem"))
        self.assertEqual((v, tag, kind, d["fromBankSlot"], d["toClientSlot"], d["flags"]),
                         (2, 0x7FFFFFFF, "tpduCardToModem", (1, 3), (7, 0), (False, True, False, False)))
        self.assertEqual(d["data"][-2:], b"\x90\x00")
        self.assertEqual(pt.decode_pdu(golden("errorInd"))[2:], ("errorInd", {"errorString": "bank went away"}))


# ---------------------------------------------------------------------------

class Options(unittest.TestCase):
    def run_poold(self, *args):
        return subprocess.run([pt.POOLD] + list(args), capture_output=True, text=True, timeout=10)

    def test_help_and_fault_list(self):
        r = self.run_poold("--help")
        self.assertEqual(r.returncode, 0)
        for opt in ("--server-host", "--server-port", "--bind", "--port", "--bank-id", "--num-slots",
                    "--connect-timeout", "--fault"):
            self.assertIn(opt, r.stdout)
        r = self.run_poold("--list-faults")
        self.assertEqual(r.returncode, 0)
        names = [line.split()[0] for line in r.stdout.splitlines()]
        self.assertEqual(sorted(names), sorted(ALL_FAULTS))

    def test_bad_options_are_refused(self):
        for args in (["--port", "0"], ["--port", "65536"], ["--port", "x"], ["--bank-id", "-1"],
                     ["--num-slots", "0"], ["--retry", "0"], ["--connect-timeout", "-2"],
                     ["--fault=no-such-fault"], ["--frobnicate"], ["--port"], ["--name="]):
            with self.subTest(args=args):
                r = self.run_poold(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("zavik-ref-poold:", r.stderr)

    def test_busy_client_port(self):
        _, port = PORTS.pair()
        ls = socket.socket()
        ls.bind(("127.0.0.1", port))
        ls.listen(1)
        try:
            r = self.run_poold("--port", str(port), "--server-port", str(port - 1))
            self.assertEqual(r.returncode, 1)
            self.assertIn("cannot listen", r.stderr)
        finally:
            ls.close()


# ---------------------------------------------------------------------------

class ServerLink(DaemonTest):
    def test_announces_the_bank(self):
        p, req = self.bank()
        self.assertEqual(req["identity"]["type"], POOLD_T)
        self.assertEqual(req["identity"]["name"], "zavik-ref-poold")
        self.assertEqual((req["bankId"], req["numberOfSlots"]), (1, 8))
        self.assertEqual(req["bound"], (bytes.fromhex("7F000001"), self.client_port))
        # Registered: nothing more is sent unasked, and the link stays.
        p.expect_silence(1.5)

    def test_identity_response_has_exactly_the_asked_elements(self):
        p = self.srv.accept()
        self.links.append(p)
        p.send(pt.ccm(0x04, bytes.fromhex("0108 0101 0101 0100".replace(" ", ""))))
        stream, _, m = p.frame()
        self.assertEqual((stream, m[0]), (0xFE, 0x05))
        els = pt.parse_id_resp(m[1:])
        self.assertEqual([t for t, _ in els], [8, 1, 1, 0])
        self.assertEqual(els[1][1].rstrip(b"\0"), b"zavik-ref-poold")
        # No connect request before the server's acknowledge.
        p.expect_silence(0.5)
        p.send(pt.PING)
        self.assertEqual(p.frame()[2], b"\x01")
        p.send(pt.ID_ACK)
        self.assertEqual(p.pdu()[2], "connectBankReq")

    def test_id_ack_without_id_get(self):
        p = self.srv.accept()
        self.links.append(p)
        p.send(pt.ID_ACK)
        v, _, kind, _ = p.pdu()
        self.assertEqual((v, kind), (2, "connectBankReq"))

    def test_ping_after_registration(self):
        p, _ = self.bank()
        for _ in range(3):
            p.send(pt.PING)
            self.assertEqual(p.frame(), (0xFE, None, b"\x01"))

    def test_reconnects_after_loss_and_after_refusal(self):
        p, _ = self.bank()
        p.close()
        p, _ = self.bank(timeout=2.0)
        # A refused bank closes the link and tries again.
        p.close()
        q = self.srv.accept(2.0)
        self.links.append(q)
        q.send(pt.ID_GET)
        q.frame()
        q.send(pt.ID_ACK)
        _, tag, kind, _ = q.pdu()
        q.send_pdu(pt.connect_bank_res(IDENTITY_IN_USE, tag=tag))
        q.expect_close(3.0)
        self.bank(timeout=2.0)

    def test_retries_until_the_server_listens(self):
        self.srv.close()
        time.sleep(1.0)
        self.srv = ServerPort(self.server_port)
        t0 = time.monotonic()
        self.bank(timeout=3.0)
        self.assertLess(time.monotonic() - t0, 1.0)  # retry interval 0.2 s here

    def test_client_port_open_without_server(self):
        self.srv.close()
        c = self.client((23, 0))
        c.expect_silence(0.5)

    def test_default_connect_timeout_is_ten_seconds(self):
        p = self.srv.accept()
        self.links.append(p)
        p.send(pt.ID_ACK)
        t0 = time.monotonic()
        self.assertEqual(p.pdu()[2], "connectBankReq")
        p.expect_close(15.0)
        self.assertAlmostEqual(time.monotonic() - t0, 10.0, delta=1.0)


class ConnectTimeout(DaemonTest):
    extra = ("--connect-timeout", "1.5")

    def test_gives_up_unanswered_connect_request(self):
        p = self.srv.accept()
        self.links.append(p)
        p.send(pt.ID_GET)
        p.frame()
        p.send(pt.ID_ACK)
        t0 = time.monotonic()
        self.assertEqual(p.pdu()[2], "connectBankReq")
        p.expect_close(5.0)
        self.assertGreater(time.monotonic() - t0, 1.2)
        # ... and connects again.
        self.bank(timeout=2.0)

    def test_gives_up_without_handshake(self):
        p = self.srv.accept()
        self.links.append(p)
        t0 = time.monotonic()
        p.expect_close(5.0)
        self.assertGreater(time.monotonic() - t0, 1.2)


# ---------------------------------------------------------------------------

class Mapping(DaemonTest):
    def test_requests_and_results(self):
        p, _ = self.bank()
        c, b = (23, 42), (1, 0)
        C, R, Z = "createMappingRes", "removeMappingRes", "resetStateRes"
        steps = [
            ("reset", reset_state_req(), Z, OK),
            ("create", create_mapping_req(c, b), C, OK),
            ("create same again", create_mapping_req(c, b), C, OK),
            ("create slot 8 of 8", create_mapping_req(c, (1, 8)), C, ILLEGAL_SLOT_ID),
            ("create slot 200", create_mapping_req(c, (1, 200)), C, ILLEGAL_SLOT_ID),
            ("create slot -1", create_mapping_req(c, (1, -1)), C, ILLEGAL_SLOT_ID),
            ("create bank 200", create_mapping_req(c, (200, 0)), C, ILLEGAL_BANK_ID),
            ("create bank 0", create_mapping_req(c, (0, 0)), C, ILLEGAL_BANK_ID),
            ("create last slot", create_mapping_req((5, 5), (1, 7)), C, OK),
            ("remove with other client", remove_mapping_req((23, 43), b), R, UNKNOWN_SLOTMAP),
            ("remove", remove_mapping_req(c, b), R, OK),
            ("remove again", remove_mapping_req(c, b), R, UNKNOWN_SLOTMAP),
            ("remove never created", remove_mapping_req((1, 1), (1, 3)), R, UNKNOWN_SLOTMAP),
            ("create for reset", create_mapping_req(c, b), C, OK),
            ("reset", reset_state_req(), Z, OK),
            ("remove after reset", remove_mapping_req(c, b), R, UNKNOWN_SLOTMAP),
            ("remove other after reset", remove_mapping_req((5, 5), (1, 7)), R, UNKNOWN_SLOTMAP),
        ]
        for name, req, kind, want in steps:
            with self.subTest(name):
                self.assertEqual(request(p, req, kind), want)

    def test_tags_are_echoed(self):
        p, _ = self.bank()
        for tag in (0, 7, 300, 70000):
            p.send_pdu(create_mapping_req((23, 42), (1, 0), tag=tag))
            v, t, kind, d = p.pdu()
            self.assertEqual((v, t, kind, d["result"]), (2, tag, "createMappingRes", OK))

    def test_pipelined_requests_each_answered_once(self):
        p, _ = self.bank()
        reqs = [reset_state_req(tag=1)] + [create_mapping_req((30 + i, 0), (1, i), tag=10 + i) for i in range(8)] + \
            [remove_mapping_req((30 + i, 0), (1, i), tag=20 + i) for i in range(8)]
        p.send(b"".join(pt.tavko_frame(r) for r in reqs))
        got = [p.pdu()[1:3] for _ in reqs]
        self.assertEqual([t for t, _ in got], [1] + list(range(10, 18)) + list(range(20, 28)))
        p.expect_silence(0.5)


class MappingOtherBank(DaemonTest):
    extra = ("--bank-id", "7", "--num-slots", "3", "--name", "bank-seven")

    def test_bank_id_and_slot_count_options(self):
        p, req = self.bank()
        self.assertEqual((req["bankId"], req["numberOfSlots"], req["identity"]["name"]), (7, 3, "bank-seven"))
        self.assertEqual(request(p, create_mapping_req((1, 1), (7, 2)), "createMappingRes"), OK)
        self.assertEqual(request(p, create_mapping_req((1, 1), (7, 3)), "createMappingRes"), ILLEGAL_SLOT_ID)
        self.assertEqual(request(p, create_mapping_req((1, 1), (1, 0)), "createMappingRes"), ILLEGAL_BANK_ID)


# ---------------------------------------------------------------------------

class Clients(DaemonTest):
    def test_one_id_ack_and_ping(self):
        c = self.client(False)
        c.expect_silence(0.5)
        c.send(pt.PING)
        self.assertEqual(c.frame(), (0xFE, None, b"\x01"))

    def test_missing_slot_is_rejected_and_dropped(self):
        c = self.client(False)
        c.send_pdu(pt.connect_client_req(None))
        v, _, kind, d = c.pdu()
        self.assertEqual((v, kind, d["result"]), (2, "connectClientRes", ILLEGAL_CLIENT_ID))
        self.assertEqual(d["identity"]["type"], POOLD_T)
        c.expect_close(3.0)

    def test_unmapped_and_mapped_without_card(self):
        c = self.client((23, 0), expect=(CARD_NOT_PRESENT,))
        p, _ = self.bank()
        self.assertEqual(request(p, create_mapping_req((24, 0), (1, 0)), "createMappingRes"), OK)
        d = self.client((24, 0), expect=(CARD_NOT_PRESENT,))
        # No card: nothing follows the answer; both stay connected.
        c.expect_silence(1.0)
        d.expect_silence(0.1)

    def test_mapping_for_connected_client(self):
        c = self.client((23, 0))
        p, _ = self.bank()
        self.assertEqual(request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes"), OK)
        c.expect_silence(1.0)

    def test_remove_drops_the_client_silently(self):
        p, _ = self.bank()
        request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes")
        c = self.client((23, 0))
        other = self.client((23, 1))
        self.assertEqual(request(p, remove_mapping_req((23, 0), (1, 0)), "removeMappingRes"), OK)
        c.expect_close(3.0)
        other.expect_silence(0.5)

    def test_remap_drops_old_client_same_mapping_keeps_it(self):
        p, _ = self.bank()
        request(p, reset_state_req(), "resetStateRes")
        request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes")
        c = self.client((23, 0))
        self.assertEqual(request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes"), OK)
        c.expect_silence(1.5)
        self.assertEqual(request(p, create_mapping_req((987, 654), (1, 0)), "createMappingRes"), OK)
        t0 = time.monotonic()
        c.expect_close(5.0)
        self.assertLess(time.monotonic() - t0, 1.0)

    def test_reconnect_with_same_slot(self):
        p, _ = self.bank()
        request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes")
        for _ in range(5):
            c = self.client((23, 0))
            c.close()  # the next connection follows at once
        c = self.client((23, 0))
        c.expect_silence(0.3)

    def test_slot_in_use_by_live_client(self):
        first = self.client((23, 0))
        dup = self.client(False)
        self.assertEqual(dup.connect((23, 0)), IDENTITY_IN_USE)
        dup.expect_close(3.0)
        first.send(pt.PING)
        self.assertEqual(first.frame()[2], b"\x01")

    def test_tpdu_without_card_is_dropped(self):
        p, _ = self.bank()
        request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes")
        c = self.client((23, 0))
        c.send_pdu(pt.tpdu_modem_to_card((23, 0), (1, 0), APDU))
        c.expect_silence(1.0)

    def test_many_clients(self):
        links = [self.client((100 + i, i)) for i in range(20)]
        for c in links:
            c.send(pt.PING)
        for c in links:
            self.assertEqual(c.frame()[2], b"\x01")


# ---------------------------------------------------------------------------

class BadInput(DaemonTest):
    def garbage_on_client(self, data, handshake=True):
        """Sends `data` on a new client link; the daemon must close it or
        ignore it, and keep serving."""
        c = ClientLink(self.client_port) if handshake else pt.Peer(
            socket.create_connection(("127.0.0.1", self.client_port)))
        try:
            c.send(data)
            try:
                while True:
                    c.frame(0.2)
            except (Closed, TimeoutError):
                pass
        except OSError:
            pass
        finally:
            c.close()

    def assert_serving(self):
        c = ClientLink(self.client_port)
        try:
            self.assertIn(c.connect((55, 5)), (OK, CARD_NOT_PRESENT))
        finally:
            c.close()

    def test_closes_on_bad_pdus(self):
        good = pt.connect_client_req((23, 0))
        cases = {
            "not BER": pt.tavko_frame(b"\xff\xff\xff\xff"),
            "empty PDU": pt.tavko_frame(b""),
            "truncated PDU": pt.tavko_frame(good[:-3]),
            "wrong version": pt.tavko_frame(pt.connect_client_req((23, 0), version=1)),
            "server message from a client": pt.tavko_frame(create_mapping_req((1, 1), (1, 0))),
            "second connect request": pt.tavko_frame(good) * 2,
            "TPDU before connect": pt.tavko_frame(pt.tpdu_modem_to_card((23, 0), (1, 0), APDU)),
            "unknown alternative": pt.tavko_frame(bytes.fromhex("300B800102810100A203BF1F00")),
        }
        for name, data in cases.items():
            with self.subTest(name):
                c = ClientLink(self.client_port)
                self.links.append(c)
                c.send(data)
                try:
                    while True:
                        v, _, kind, _ = c.pdu(3.0)
                        self.assertEqual(kind, "connectClientRes")
                except Closed:
                    pass
        self.assert_serving()

    def test_ignored_frames_keep_the_link(self):
        c = ClientLink(self.client_port)
        self.links.append(c)
        c.send(bytes.fromhex("0000ee") + bytes.fromhex("0000fe") + bytes.fromhex("0003ee0001 02".replace(" ", "")) +
               bytes.fromhex("0002aa0102") + pt.ccm(0x01) + pt.ccm(0x06) + pt.ccm(0x7f, b"xyz"))
        self.assertIn(c.connect((23, 0)), (OK, CARD_NOT_PRESENT))

    def test_split_and_coalesced_frames(self):
        c = pt.Peer(socket.create_connection(("127.0.0.1", self.client_port)))
        self.links.append(c)
        self.assertEqual(c.frame()[2], bytes.fromhex("0401010108"))
        data = pt.id_resp([(1, b"x\0"), (8, b"0/0/0\0")]) + pt.tavko_frame(pt.connect_client_req((23, 0))) + pt.PING
        for b in data:
            c.send(bytes([b]))
            time.sleep(0.002)
        self.assertEqual(c.frame()[2], b"\x06")
        self.assertEqual(c.pdu()[2], "connectClientRes")
        self.assertEqual(c.frame()[2], b"\x01")

    def test_random_garbage_and_mutations(self):
        rnd = random.Random(4711)
        good = [pt.connect_client_req((23, 0)), pt.tpdu_modem_to_card((23, 0), (1, 0), APDU),
                pt.set_atr_res(), create_mapping_req((1, 2), (1, 0))]
        for i in range(150):
            if i % 3 == 0:
                data = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 300)))
            else:
                p = bytearray(rnd.choice(good))
                for _ in range(rnd.randint(1, 4)):
                    p[rnd.randrange(len(p))] = rnd.getrandbits(8)
                data = pt.tavko_frame(bytes(p))
            self.garbage_on_client(data, handshake=i % 2 == 0)
            self.assertTrue(self.d.alive(), "died on input %d: %s" % (i, data.hex()))
        self.assert_serving()

    def test_large_frames(self):
        self.garbage_on_client(b"\xff\xff\xee\x07" + bytes(65534))
        self.garbage_on_client(pt.tavko_frame(b"\x30\x84\x7f\xff\xff\xff" + bytes(60000)))
        self.garbage_on_client(b"\xff\xff\xee\x07" + bytes(1000))  # closed before the frame ends
        self.assert_serving()

    def test_bad_input_on_server_link(self):
        cases = [pt.tavko_frame(b"\x01\x02"), pt.tavko_frame(pt.connect_client_req((1, 1))),
                 pt.tavko_frame(create_mapping_req((1, 1), (1, 0), version=3)),
                 pt.ccm(0x04, b"\x01"), pt.ccm(0x04, b"\x02\x01")]
        for data in cases:
            with self.subTest(data=data.hex()):
                p, _ = self.bank(timeout=3.0)
                p.send(data)
                p.expect_close(3.0)
        # Each time the daemon came back; mapping requests still work.
        p, _ = self.bank(timeout=3.0)
        self.assertEqual(request(p, create_mapping_req((1, 1), (1, 0)), "createMappingRes"), OK)
        self.assert_serving()

    def test_mapping_values_at_the_edges(self):
        p, _ = self.bank()
        for c, b in [((2 ** 31 - 1, -1), (1, 0)), ((-5, 0), (1, 1)), ((0, 0), (2 ** 40, 0)),
                     ((0, 0), (1, -(2 ** 40)))]:
            with self.subTest(c=c, b=b):
                r = request(p, create_mapping_req(c, b), "createMappingRes")
                self.assertEqual(r, OK if b[0] == 1 and 0 <= b[1] < 8 else
                                 ILLEGAL_BANK_ID if b[0] != 1 else ILLEGAL_SLOT_ID)


# ---------------------------------------------------------------------------
# Fault switches: each scenario passes against the correct daemon and fails
# against the one with the fault.

def sc_connect_timeout(t):
    p = t.srv.accept()
    t.links.append(p)
    p.send(pt.ID_ACK)
    assert p.pdu()[2] == "connectBankReq"
    p.expect_close(3.0)


def sc_announce(t):
    _, req = t.bank()
    assert (req["bankId"], req["numberOfSlots"]) == (1, 8), req


def sc_create_twice(t):
    p, _ = t.bank()
    for _ in range(2):
        assert request(p, create_mapping_req((23, 42), (1, 0)), "createMappingRes") == OK


def sc_result(req, kind, want, reset=False, create_first=False):
    def f(t):
        p, _ = t.bank()
        if create_first:
            request(p, create_mapping_req((23, 42), (1, 0)), "createMappingRes")
        if reset:
            assert request(p, reset_state_req(), "resetStateRes") == OK
        r = request(p, req, kind)
        assert r == want, "result %d" % r
    return f


def sc_missing_slot_answer(t):
    c = t.client(False)
    c.send_pdu(pt.connect_client_req(None))
    r = c.pdu()[3]["result"]
    assert r == ILLEGAL_CLIENT_ID, r


def sc_missing_slot_close(t):
    c = t.client(False)
    c.send_pdu(pt.connect_client_req(None))
    c.pdu()
    c.expect_close(3.0)


def sc_refusal_codes(t):
    p, _ = t.bank()
    for req, kind, want in ((create_mapping_req((23, 42), (1, 200)), "createMappingRes", ILLEGAL_SLOT_ID),
                            (create_mapping_req((23, 42), (200, 0)), "createMappingRes", ILLEGAL_BANK_ID),
                            (remove_mapping_req((23, 42), (1, 0)), "removeMappingRes", UNKNOWN_SLOTMAP)):
        r = request(p, req, kind)
        assert r == want, "result %d" % r


def sc_unmapped_client(t):
    t.client((23, 0))


def sc_client_in_time(t):
    """Handshake and answer within 2 s each."""
    c = pt.ClientLink(t.client_port, timeout=2.0)
    t.links.append(c)
    assert c.connect((23, 0), timeout=2.0) in (OK, CARD_NOT_PRESENT)


def sc_reconnect(t):
    t.client((23, 0)).close()
    time.sleep(0.2)
    t.client((23, 0))


def sc_kept_on_same_mapping(t):
    p, _ = t.bank()
    request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes")
    c = t.client((23, 0))
    request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes")
    c.expect_silence(4.5)  # longer than a drop held back for 4 s


def sc_create_remove(t):
    p, _ = t.bank()
    assert request(p, reset_state_req(), "resetStateRes") == OK
    assert request(p, create_mapping_req((23, 42), (1, 0)), "createMappingRes") == OK
    r = request(p, remove_mapping_req((23, 42), (1, 0)), "removeMappingRes")
    assert r == OK, "result %d" % r


def sc_map_connected_client(t):
    t.client((23, 0))
    p, _ = t.bank()
    r = request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes")
    assert r == OK, "result %d" % r


def sc_mapped_client(t):
    p, _ = t.bank()
    request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes")
    t.client((23, 0))


# a reset and a creation, each answered ok
sc_reset = sc_result(reset_state_req(), "resetStateRes", OK)
sc_create = sc_result(create_mapping_req((23, 42), (1, 0)), "createMappingRes", OK)

FAULT_SCENARIOS = {
    "no-connectbank-timeout": (sc_connect_timeout, ("--connect-timeout", "1")),
    "wrong-bank-id": (sc_announce, ()),
    "wrong-slot-count": (sc_announce, ()),
    "bad-id-resp": (sc_announce, ()),
    "reject-same-mapping": (sc_create_twice, ()),
    "no-slot-check": (sc_result(create_mapping_req((23, 42), (1, 200)), "createMappingRes", ILLEGAL_SLOT_ID), ()),
    "no-bank-check": (sc_result(create_mapping_req((23, 42), (200, 0)), "createMappingRes", ILLEGAL_BANK_ID), ()),
    "remove-unknown-ok": (sc_result(remove_mapping_req((23, 42), (1, 0)), "removeMappingRes", UNKNOWN_SLOTMAP,
                                    reset=True), ()),
    "reset-noop": (sc_result(remove_mapping_req((23, 42), (1, 0)), "removeMappingRes", UNKNOWN_SLOTMAP,
                             reset=True, create_first=True), ()),
    "accept-missing-slot": (sc_missing_slot_answer, ()),
    "keep-client-after-reject": (sc_missing_slot_close, ()),
    "reject-unmapped-client": (sc_unmapped_client, ()),
    "no-release-on-close": (sc_reconnect, ()),
    "keep-client-on-remove": (None, ()),  # filled in below
    "keep-client-on-remap": (None, ()),
    "drop-client-on-same-mapping": (sc_kept_on_same_mapping, ()),
    "notify-before-close": (None, ()),
    "reject-slot-zero": (sc_result(create_mapping_req((23, 42), (1, 0)), "createMappingRes", OK, reset=True), ()),
    "remove-not-found": (sc_create_remove, ()),
    "reject-map-connected": (sc_map_connected_client, ()),
    "slot-busy-after-map": (sc_mapped_client, ()),
    "one-refusal-code": (sc_refusal_codes, ()),
    "late-connectbank-timeout": (sc_connect_timeout, ("--connect-timeout", "1")),
    "late-drop": (None, ()),
    "reset-empty-unknown": (sc_reset, ()),
    "stored-but-refused": (sc_create, ()),
    "refuse-remap-connected": (None, ()),
    "late-drop-on-same-mapping": (sc_kept_on_same_mapping, ()),
    "late-connect-answer": (sc_client_in_time, ()),
    "late-id-ack": (sc_client_in_time, ()),
    "late-remap-drop": (None, ()),
    "late-bank-req": (sc_announce, ()),
    "stalled-bank-req": (sc_announce, ()),
    "late-id-resp": (sc_announce, ()),
    "leak-server-link": (sc_connect_timeout, ("--connect-timeout", "1")),
    "error-before-announce": (sc_announce, ()),
    "drop-on-reset": (sc_reset, ()),
    "drop-after-handshake": (sc_announce, ()),
    "create-res-for-reset": (sc_reset, ()),
    "reset-res-for-create": (sc_create, ()),
    "create-res-for-remove": (sc_create_remove, ()),
    "name-tag-twice": (sc_announce, ()),
    "unit-id-tag-twice": (sc_announce, ()),
    "early-bank-req": (sc_announce, ()),
    "id-ack-on-remap": (None, ()),
    "drop-before-answer": (None, ()),
    "swap-slot-bank-codes": (sc_refusal_codes, ()),
    "remove-unknown-illegal-slot": (sc_refusal_codes, ()),
    "nocard-missing-slot": (sc_missing_slot_answer, ()),
}
CARD_FAULTS = ["nocard-with-card", "no-set-atr", "no-apdu-forward", "send-reset", "alter-answer",
               "wrong-bank-slot-in-answer", "alter-command", "wrong-client-slot-in-answer",
               "wrong-client-slot-in-atr", "atr-as-tpdu", "answer-as-modem-to-card"]
ALL_FAULTS = list(FAULT_SCENARIOS) + CARD_FAULTS


def sc_drop_after(second, kind):
    def f(t):
        p, _ = t.bank()
        request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes")
        c = t.client((23, 0))
        assert request(p, second, kind) == OK
        c.expect_close(3.0)
    return f


FAULT_SCENARIOS["keep-client-on-remove"] = (sc_drop_after(remove_mapping_req((23, 0), (1, 0)), "removeMappingRes"), ())
FAULT_SCENARIOS["keep-client-on-remap"] = (sc_drop_after(create_mapping_req((987, 654), (1, 0)), "createMappingRes"), ())
FAULT_SCENARIOS["notify-before-close"] = FAULT_SCENARIOS["keep-client-on-remove"]
FAULT_SCENARIOS["late-drop"] = FAULT_SCENARIOS["keep-client-on-remove"]
FAULT_SCENARIOS["refuse-remap-connected"] = FAULT_SCENARIOS["keep-client-on-remap"]
FAULT_SCENARIOS["late-remap-drop"] = FAULT_SCENARIOS["keep-client-on-remap"]
FAULT_SCENARIOS["id-ack-on-remap"] = FAULT_SCENARIOS["keep-client-on-remap"]


def sc_answer_before_drop(t):
    """The answers to a removal and a remap are there when the client's link
    closes."""
    p, _ = t.bank()
    for req, kind in ((remove_mapping_req((23, 0), (1, 0)), "removeMappingRes"),
                      (create_mapping_req((987, 654), (1, 0)), "createMappingRes")):
        request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes")
        c = t.client((23, 0))
        p.send_pdu(req)
        c.expect_close(3.0)
        v, _, k, d = p.pdu(0.3)
        assert (v, k, d["result"]) == (2, kind, OK), (v, k, d)


FAULT_SCENARIOS["drop-before-answer"] = (sc_answer_before_drop, ())


class FaultSwitches(unittest.TestCase):
    def run_scenario(self, scenario, faults, extra):
        t = DaemonTest("run")
        t.faults, t.extra = faults, extra
        t.setUp()
        try:
            scenario(t)
            return None
        except (AssertionError, Closed, TimeoutError, socket.timeout, OSError) as e:
            return "%s: %s" % (type(e).__name__, e)
        finally:
            try:
                t.tearDown()
            except AssertionError as e:
                return "daemon: %s" % e

    def test_each_fault_is_caught(self):
        for fault, (scenario, extra) in FAULT_SCENARIOS.items():
            with self.subTest(fault):
                err = self.run_scenario(scenario, (), extra)
                self.assertIsNone(err, "correct daemon failed the scenario")
                err = self.run_scenario(scenario, (fault,), extra)
                self.assertIsNotNone(err, "the fault went unnoticed")
                self.assertFalse(err.startswith("daemon:"), err)



# ---------------------------------------------------------------------------

class Card(DaemonTest):
    """With pcscd and the vsmartcard reader driver, card port VPCD_PORT."""
    pcsc = True

    def setUp(self):
        self.vpcd_port = BASE + 99
        self.pcscd = pt.Pcscd(self.vpcd_port)
        self.cards = []
        try:
            super().setUp()
        except Exception:
            self.pcscd.stop()
            raise

    def tearDown(self):
        try:
            for card in self.cards:
                card.close()
            super().tearDown()
        finally:
            self.pcscd.stop()

    def card(self, **kw):
        card = pt.Card(self.vpcd_port, **kw)
        self.cards.append(card)
        return card

    def mapped_client(self, expect=(OK,), settle=1.5):
        """Server link, mapping {23,0} -> {1,0}, then the client connects."""
        time.sleep(settle)  # pcscd polls the reader for the card
        p, _ = self.bank()
        self.assertEqual(request(p, reset_state_req(), "resetStateRes"), OK)
        self.assertEqual(request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes"), OK)
        c = self.client((23, 0), expect=expect)
        return p, c

    def exchange(self, c, data, client=(23, 0), timeout=5.0):
        c.send_pdu(pt.tpdu_modem_to_card(client, (1, 0), data))
        v, _, kind, d = c.pdu(timeout)
        self.assertEqual((v, kind), (2, "tpduCardToModem"))
        return d

    def test_atr_and_tpdus(self):
        card = self.card(answer=lambda apdu: apdu[::-1][:5] + b"\x90\x00")
        p, c = self.mapped_client()
        v, _, kind, d = c.pdu()
        self.assertEqual((v, kind, d), (2, "setAtrReq", {"slot": (23, 0), "atr": ATR}))
        for i in range(10):
            data = APDU if i == 0 else bytes([0xA0, 0xB0, 0, i, 0x10])
            d = self.exchange(c, data)
            self.assertEqual(card.apdus.get(timeout=1), data)  # unchanged on the card's side
            self.assertEqual((d["fromBankSlot"], d["toClientSlot"]), ((1, 0), (23, 0)))
            self.assertEqual(d["data"], data[::-1][:5] + b"\x90\x00")
        # The reset of the daemon's state does not touch the card.
        self.assertEqual(request(p, reset_state_req(), "resetStateRes"), OK)
        time.sleep(1.0)
        self.assertFalse(card.seen(b"\x02"), card.frames)

    def test_no_card_then_card(self):
        time.sleep(1.0)
        p, _ = self.bank()
        request(p, create_mapping_req((23, 0), (1, 0)), "createMappingRes")
        c = self.client((23, 0), expect=(CARD_NOT_PRESENT,))
        c.expect_silence(0.5)
        c.close()
        self.card()
        time.sleep(1.5)
        c = self.client((23, 0), expect=(OK,))
        self.assertEqual(c.pdu()[2], "setAtrReq")
        # A client mapped to a slot without card: cardNotPresent.
        request(p, create_mapping_req((24, 0), (1, 3)), "createMappingRes")
        self.client((24, 0), expect=(CARD_NOT_PRESENT,)).expect_silence(0.3)

    def test_card_goes_away(self):
        card = self.card()
        p, c = self.mapped_client()
        c.pdu()
        self.exchange(c, APDU)
        card.close()
        self.cards.remove(card)
        time.sleep(1.5)
        c.close()
        self.client((23, 0), expect=(CARD_NOT_PRESENT,))
        # The card comes back: the daemon opens it afresh.
        self.card()
        time.sleep(1.5)
        c = self.client(False)
        request(p, create_mapping_req((25, 0), (1, 0)), "createMappingRes")
        self.assertEqual(c.connect((25, 0)), OK)
        c.pdu()
        d = self.exchange(c, APDU, client=(25, 0))
        self.assertEqual((d["toClientSlot"], d["data"]), ((25, 0), b"\x90\x00"))

    def test_tpdus_not_for_this_client_are_dropped(self):
        card = self.card()
        p, c = self.mapped_client()
        c.pdu()
        for frm, to in [((23, 1), (1, 0)), ((23, 0), (1, 1)), ((23, 0), (2, 0))]:
            c.send_pdu(pt.tpdu_modem_to_card(frm, to, APDU))
        c.expect_silence(1.0)
        self.assertTrue(card.apdus.empty())
        self.assertEqual(self.exchange(c, APDU)["data"], b"\x90\x00")

    def test_round_trip_time(self):
        self.card()
        p, c = self.mapped_client()
        c.pdu()
        times = []
        for _ in range(300):
            t0 = time.perf_counter()
            self.exchange(c, APDU)
            times.append(time.perf_counter() - t0)
        med = statistics.median(times)
        p95 = sorted(times)[int(len(times) * 0.95)]
        sys.stderr.write("client->daemon->pcscd->card round trip: median %.3f ms, 95%% %.3f ms\n" %
                         (med * 1e3, p95 * 1e3))
        self.assertLess(med, 0.010)


def card_fault_case(fault):
    def test(self):
        err = self.run_card_scenario((fault,))
        self.assertIsNotNone(err, "the fault went unnoticed")
        self.assertFalse(err.startswith("daemon:"), err)
    return test


class CardFaults(unittest.TestCase):
    """The suite's TPDU test as a scenario: card present, mapping, client
    connects and gets ok and the ATR, then ten exchanges; the card must never
    see a reset."""

    def run_card_scenario(self, faults):
        t = Card("run")
        t.faults = faults
        t.setUp()
        try:
            card = t.card()
            _, c = t.mapped_client()
            v, _, kind, d = c.pdu(3.0)
            assert kind == "setAtrReq" and d == {"slot": (23, 0), "atr": ATR}, (kind, d)
            for _ in range(10):
                c.send_pdu(pt.tpdu_modem_to_card((23, 0), (1, 0), APDU))
                v, _, kind, d = c.pdu(3.0)
                assert kind == "tpduCardToModem", kind
                assert (d["fromBankSlot"], d["toClientSlot"], d["data"]) == ((1, 0), (23, 0), b"\x90\x00"), d
                assert card.apdus.get(timeout=1) == APDU
            assert not card.seen(b"\x02"), "card was reset"
            return None
        except Exception as e:
            return "%s: %s" % (type(e).__name__, e)
        finally:
            try:
                t.tearDown()
            except AssertionError as e:
                return "daemon: %s" % e

    def test_correct_daemon(self):
        self.assertIsNone(self.run_card_scenario(()))


for _f in CARD_FAULTS:
    setattr(CardFaults, "test_" + _f.replace("-", "_"), card_fault_case(_f))


def main():
    global BASE, PORTS
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "--base":
        BASE = int(args[1])
        args = args[2:]
    PORTS = Ports()
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)


if __name__ == "__main__":
    main()
