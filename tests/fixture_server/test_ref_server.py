#!/usr/bin/env python3
"""Tests of zavik-ref-server against its card-protocol and REST sockets.

usage: test_ref_server.py --base PORT [unittest args]   (uses PORT..PORT+199)
"""

import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import refsrv  # noqa: E402
from refsrv import (CLIENT, IDENTITY_IN_USE, ILLEGAL_BANK_ID, ILLEGAL_CLIENT_ID, ID_ACK, ID_GET, OK,  # noqa: E402
                    PING, PONG, POOLD, Closed, connect_bank_req, connect_client_req, decode_pdu, identity, ints,
                    result_pdu)
from refsrv import golden  # noqa: E402

PORTS = iter(range(23000, 23100, 2))

SM_TEXT = '{"bank":{"bankId":1,"slotNr":2},"client":{"clientId":3,"slotNr":4}}'


def suite_identity(type_, name):
    return identity(type_, name, software="zavik", sw_version="0.1", hwManufacturer="Vektrom")


def suite_identity_json(type_, name):
    return {"type_": ["client", "server", "poold"][type_], "name": name, "software": "zavik",
            "swVersion": "0.1", "hwManufacturer": "Vektrom"}


class ServerTest(unittest.TestCase):
    faults = ()
    idle = 10.0

    def setUp(self):
        p = next(PORTS)
        self.srv = refsrv.RefServer(p, p + 1, faults=self.faults, idle=self.idle)
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.close()
        alive = self.srv.alive()
        rc = self.srv.stop()
        self.assertTrue(alive, "server died:\n" + self.srv.stderr())
        self.assertEqual(rc, 0, "no clean exit on SIGTERM:\n" + self.srv.stderr())

    def peer(self, name="peer"):
        p = self.srv.peer()
        self.peers.append(p)
        p.handshake(name)
        return p

    def client(self, name="foobar", slot=(3, 4), expect=OK):
        p = self.peer(name)
        p.send_pdu(connect_client_req(suite_identity(CLIENT, name), slot))
        r = p.recv_pdu()
        self.assertEqual((r["version"], r["kind"]), (2, "connectClientRes"))
        self.assertEqual(ints(r["body"][1:2]), [expect])
        return p

    def bank(self, name="foobar", bank_id=1, slots=8, expect=OK):
        p = self.peer(name)
        p.send_pdu(connect_bank_req(suite_identity(POOLD, name), bank_id, slots))
        r = p.recv_pdu()
        self.assertEqual((r["version"], r["kind"]), (2, "connectBankRes"))
        self.assertEqual(ints(r["body"][1:2]), [expect])
        return p

    def expect_pdu(self, peer, kind, timeout=2.0):
        r = peer.recv_pdu(timeout)
        self.assertIsNotNone(r, "no " + kind)
        self.assertEqual((r["version"], r["kind"]), (2, kind))
        return r

    def assert_silent(self, peer, timeout=0.3):
        self.assertIsNone(peer.recv_raw_frame(timeout))

    def slotmaps(self):
        return [(m["bank"]["bankId"], m["bank"]["slotNr"], m["client"]["clientId"], m["client"]["slotNr"],
                 m["state"]) for m in self.srv.get("slotmaps")["slotmaps"]]


def mapping_req_slots(r):
    """(client slot, bank slot) of a Create/RemoveMappingReq."""
    (_, c), (_, b) = r["body"]
    return tuple(ints(c)), tuple(ints(b))


def config_req(r):
    """(bank slot, ip octets, port) of a ConfigClientBankReq."""
    (_, bs), (_, ipport) = r["body"]
    (_, ip), (_, port) = ipport
    return tuple(ints(bs)), ip, ints([(0, port)])[0]


class CodecCrossCheck(unittest.TestCase):
    """The tests' BER builder against the asn1c codec's golden octets."""

    def test_builder_matches_golden(self):
        self.assertEqual(connect_client_req(identity(CLIENT, "client-7", hwManufacturer="Vektrom"), (7, 0), tag=2),
                         golden("connectClientReq"))
        bank_id = identity(POOLD, "bank-A", software="zavik-poold", hwManufacturer="Vektrom", hwModel="VB-8",
                           fwVersion="1.2.3")
        self.assertEqual(connect_bank_req(bank_id, 1, 8, tag=1), golden("connectBankReq"))
        self.assertEqual(result_pdu("createMappingRes", 2, tag=300), golden("createMappingRes"))
        r = decode_pdu(golden("configClientBankReq"))
        self.assertEqual(r["kind"], "configClientBankReq")


class Ipa(ServerTest):
    def test_handshake_bytes(self):
        p = self.srv.peer()
        self.peers.append(p)
        self.assertEqual(p.recv_raw_frame(), ID_GET)
        # The peer's unsolicited ID_ACK and a PING; only the PING is answered.
        p.send(ID_ACK + PING)
        self.assertEqual(p.recv_raw_frame(), PONG)
        self.assert_silent(p)
        # ID_RESP split into single bytes: one ID_ACK.
        for b in refsrv.id_resp([(1, b"foobar\0"), (8, b"0/0/0\0")]):
            p.send(bytes([b]))
            time.sleep(0.002)
        self.assertEqual(p.recv_raw_frame(), ID_ACK)
        # Another ID_RESP, coalesced with a PING: a PONG and no second ID_ACK.
        p.send(refsrv.id_resp([(1, b"x\0")]) + PING)
        self.assertEqual(p.recv_raw_frame(), PONG)
        self.assert_silent(p)

    def test_connect_client_golden_forms(self):
        # BER with long and indefinite lengths is read like DER.
        for i, form in enumerate(["der", "long", "indef"]):
            p = self.peer()
            p.send_pdu(golden("connectClientReq", form) + b"\0\0trailing")
            r = self.expect_pdu(p, "connectClientRes")
            self.assertEqual(ints(r["body"][1:2]), [OK if i == 0 else IDENTITY_IN_USE], form)
            self.assertEqual(r["tag"], 2)
        clients = self.srv.get("clients")["clients"]
        self.assertEqual(len(clients), 1)
        self.assertEqual(clients[0]["component_id"], {"type_": "client", "name": "client-7", "software": "zavik",
                                                      "swVersion": "0.1", "hwManufacturer": "Vektrom"})

    def test_ctrl_and_unknown_streams_ignored(self):
        p = self.peer()
        p.send(bytes.fromhex("0004ee00414243") + bytes.fromhex("0002ab0102") + bytes.fromhex("0000ee"))
        self.assert_silent(p)
        p.send_pdu(connect_client_req(suite_identity(CLIENT, "x"), (1, 1)))
        self.expect_pdu(p, "connectClientRes")


class IdleDrop(ServerTest):
    idle = 1.0

    def test_unidentified_dropped_silently_identified_kept(self):
        t0 = time.monotonic()
        idle = self.peer()
        cl = self.client()
        bk = self.bank()
        self.assertTrue(idle.expect_close(3.0))
        self.assertGreaterEqual(time.monotonic() - t0, 0.9)
        self.assert_silent(cl, 0.5)
        self.assert_silent(bk, 0.1)
        self.assertEqual(len(self.srv.get("clients")["clients"]), 1)

    def test_rejected_bank_is_dropped_later(self):
        self.bank()
        dup = self.bank(expect=IDENTITY_IN_USE)
        self.assertTrue(dup.expect_close(3.0))
        self.assertEqual(len(self.srv.get("banks")["banks"]), 1)


class Registry(ServerTest):
    def test_client_listed_once_identified(self):
        other = self.peer("unidentified")
        self.assertEqual(self.srv.get("clients"), {"clients": []})
        p = self.client("foobar", (3, 4))
        body = self.srv.get("clients")
        self.assertEqual(body, {"clients": [{"peer": f"127.0.0.1:{p.local_port}", "state": "CONNECTED_CLIENT",
                                             "component_id": suite_identity_json(CLIENT, "foobar")}]})
        self.assertEqual(self.srv.get("banks"), {"banks": []})
        self.assert_silent(other, 0.1)

    def test_identity_echoed_exactly(self):
        ident = identity(CLIENT, "n \"q\" \\ \x01", software="", sw_version="9", hwSerialNr="S1", fwVersion="")
        p = self.peer()
        p.send_pdu(connect_client_req(ident, None))
        self.expect_pdu(p, "connectClientRes")
        [c] = self.srv.get("clients")["clients"]
        self.assertEqual(c["component_id"], {"type_": "client", "name": "n \"q\" \\ \x01", "software": "",
                                             "swVersion": "9", "hwSerialNr": "S1", "fwVersion": ""})

    def test_duplicate_client_rejected_and_closed(self):
        first = self.client("foobar", (13, 1))
        for name, slot in [("foobar", (13, 1)), ("foobar", (14, 1)), ("other", (13, 1))]:
            dup = self.client(name, slot, expect=IDENTITY_IN_USE)
            self.assertTrue(dup.expect_close(2.0), (name, slot))
        [c] = self.srv.get("clients")["clients"]
        self.assertEqual((c["peer"], c["component_id"]["name"]), (f"127.0.0.1:{first.local_port}", "foobar"))
        self.assert_silent(first, 0.1)

    def test_bank_listed_and_duplicate_rejected(self):
        first = self.bank("foobar", 1, 8)
        self.bank("foobar", 1, 23, expect=IDENTITY_IN_USE)
        self.bank("other", 1, 4, expect=IDENTITY_IN_USE)
        self.bank("foobar", 2, 4, expect=IDENTITY_IN_USE)
        self.assertEqual(self.srv.get("banks"), {"banks": [{
            "peer": f"127.0.0.1:{first.local_port}", "state": "CONNECTED_POOLD",
            "component_id": suite_identity_json(POOLD, "foobar"), "bankId": 1, "numberOfSlots": 8}]})

    def test_closed_peer_leaves_registry_and_identity_is_free_again(self):
        c = self.client("foobar")
        b = self.bank("foobar")
        c.close()
        b.close()
        self.peers.clear()
        time.sleep(0.1)
        self.assertEqual(self.srv.get("clients"), {"clients": []})
        self.assertEqual(self.srv.get("banks"), {"banks": []})
        self.client("foobar")
        self.bank("foobar")

    def test_reset_drops_identified_keeps_unidentified(self):
        unident = self.peer()
        cl = self.client()
        bk = self.bank()
        self.assertEqual(self.srv.post_slotmap((1, 2), (3, 4))[0], 201)
        self.expect_pdu(bk, "createMappingReq")
        self.assertEqual(self.srv.reset(), (200, b""))
        self.assertTrue(cl.expect_close(1.0))
        self.assertTrue(bk.expect_close(1.0))
        self.assertEqual(self.slotmaps(), [])
        self.assertEqual(self.srv.get("clients"), {"clients": []})
        self.assertEqual(self.srv.get("banks"), {"banks": []})
        unident.send_pdu(connect_client_req(suite_identity(CLIENT, "foobar"), (3, 4)))
        self.expect_pdu(unident, "connectClientRes")


class Slotmaps(ServerTest):
    def test_lifecycle_client_first(self):
        cl = self.client("c", (3, 4))
        self.assertEqual(self.srv.post_slotmap((1, 2), (3, 4))[0], 201)
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "NEW")])
        bk = self.bank("b", 1, 8)
        r = self.expect_pdu(bk, "createMappingReq", 0.1)  # sent with the connect answer
        self.assertEqual(mapping_req_slots(r), ((3, 4), (1, 2)))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "UNACKNOWLEDGED")])
        # The state read right after the acknowledgement sees it.
        bk.send_pdu(result_pdu("createMappingRes", OK))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "ACTIVE")])
        self.assertEqual(config_req(self.expect_pdu(cl, "configClientBankReq")), ((1, 2), b"\x7f\0\0\1", 9999))
        cl.send_pdu(result_pdu("configClientBankRes", OK))
        self.assert_silent(bk, 0.1)
        self.assertEqual(self.srv.delete((1, 2))[0], 200)
        self.assertEqual(self.slotmaps(), [])
        self.assertEqual(mapping_req_slots(self.expect_pdu(bk, "removeMappingReq")), ((3, 4), (1, 2)))
        self.assertEqual(config_req(self.expect_pdu(cl, "configClientBankReq")), ((1, 2), b"\0\0\0\0", 0))
        bk.send_pdu(result_pdu("removeMappingRes", OK))
        self.assert_silent(bk, 0.1)
        self.assertEqual(self.srv.delete((1, 2))[0], 404)

    def test_post_pushes_to_connected_bank_client_configured_on_connect(self):
        bk = self.bank("b", 1, 8)
        self.assertEqual(self.srv.post_slotmap((1, 2), (3, 4))[0], 201)
        self.assertEqual(mapping_req_slots(self.expect_pdu(bk, "createMappingReq", 0.1)), ((3, 4), (1, 2)))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "UNACKNOWLEDGED")])
        bk.send_pdu(result_pdu("createMappingRes", OK))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "ACTIVE")])
        cl = self.client("c", (3, 4))
        self.assertEqual(config_req(self.expect_pdu(cl, "configClientBankReq", 0.1))[0], (1, 2))

    def test_refused_and_unacknowledged_mapping(self):
        bk = self.bank("b", 1, 8)
        self.srv.post_slotmap((1, 2), (3, 4))
        self.expect_pdu(bk, "createMappingReq")
        bk.send_pdu(result_pdu("createMappingRes", 3))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "UNACKNOWLEDGED")])
        # Deleting an unacknowledged map: gone at once, the bank is told.
        self.assertEqual(self.srv.delete((1, 2))[0], 200)
        self.assertEqual(self.slotmaps(), [])
        self.expect_pdu(bk, "removeMappingReq")

    def test_delete_new_and_bank_loss(self):
        self.assertEqual(self.srv.post_slotmap((1, 2), (3, 4))[0], 201)
        self.assertEqual(self.srv.delete((1, 2))[0], 200)
        self.assertEqual(self.slotmaps(), [])
        self.assertEqual(self.srv.delete((11, 12))[0], 404)
        # A bank that goes away takes its maps back to NEW; they are sent again.
        self.srv.post_slotmap((1, 2), (3, 4))
        bk = self.bank("b", 1, 8)
        self.expect_pdu(bk, "createMappingReq")
        bk.send_pdu(result_pdu("createMappingRes", OK))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "ACTIVE")])
        bk.close()
        self.peers.remove(bk)
        time.sleep(0.1)
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "NEW")])
        bk = self.bank("b", 1, 8)
        self.expect_pdu(bk, "createMappingReq")

    def test_several_maps_listed_in_order(self):
        for bank, client in [((5, 0), (9, 9)), ((1, 2), (3, 4)), ((0, 0), (0, 0)), ((1023, 1023), (1023, 1023))]:
            self.assertEqual(self.srv.post_slotmap(bank, client)[0], 201)
        self.assertEqual([m[:2] for m in self.slotmaps()], [(5, 0), (1, 2), (0, 0), (1023, 1023)])
        self.assertEqual(self.srv.delete((1023, 1023))[0], 200)
        self.assertEqual(self.srv.delete((0, 0))[0], 200)
        self.assertEqual([m[:2] for m in self.slotmaps()], [(5, 0), (1, 2)])


class Rest(ServerTest):
    def test_post_bodies(self):
        base = {"bank": {"bankId": 100, "slotNr": 2}, "client": {"clientId": 5, "slotNr": 6}}
        cases = [
            ('{ "bank": { "bankId": 10000, "slotNr": 2 }, "client": { "clientId": 3, "slotNr": 4 } }', 400),
            ('{ "bank": { "bankId": 100, "slotNr": 2000 }, "client": { "clientId": 3, "slotNr": 4 } }', 400),
            ('{ "bank": { "bankId": 100, "slotNr": 2 }, "client": { "clientId": 3000, "slotNr": 4 } }', 400),
            ('{ "bank": { "bankId": 100, "slotNr": 2 }, "client": { "clientId": 3, "slotNr": 4000 } }', 400),
            ('{"bank":{"bankId":-1,"slotNr":2},"client":{"clientId":3,"slotNr":4}}', 400),
            ('{"bank":{"bankId":1024,"slotNr":2},"client":{"clientId":3,"slotNr":4}}', 400),
            ('{"bank":{"bankId":18446744073709551615,"slotNr":2},"client":{"clientId":3,"slotNr":4}}', 400),
            ('{"bank":{"bankId":1.5,"slotNr":2},"client":{"clientId":3,"slotNr":4}}', 400),
            ('{"bank":{"bankId":"1","slotNr":2},"client":{"clientId":3,"slotNr":4}}', 400),
            ('{"bank":{"bankId":1,"slotNr":2}}', 400),
            ('{"bank":{"bankId":1},"client":{"clientId":3,"slotNr":4}}', 400),
            ('{"bank":[1,2],"client":{"clientId":3,"slotNr":4}}', 400),
            ('[1,2]', 400), ('', 400), ('{', 400), ('{"bank":', 400), ('null', 400), ('\xff\xfe', 400),
            ('{"bank":{"bankId":1,"slotNr":2},"client":{"clientId":3,"slotNr":4}} x', 400),
            # valid: blanks, any key order, a state and unknown members ignored
            ('\n { "client" : { "slotNr" : 4 , "clientId" : 3 } ,\t"bank": {"slotNr":2,"bankId":1},'
             ' "state": "ACTIVE" } ', 201),
            (json.dumps(base), 201),
            # the same bank slot again, or the same client slot on another bank slot
            (json.dumps(base), 400),
            ('{"bank":{"bankId":7,"slotNr":7},"client":{"clientId":3,"slotNr":4}}', 400),
        ]
        for body, status in cases:
            st, answer = self.srv.rest("POST", "/api/backend/v1/slotmaps", body.encode("latin-1"))
            self.assertEqual(st, status, body)
            answer.decode("ascii")
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "NEW"), (100, 2, 5, 6, "NEW")])

    def test_paths_and_methods(self):
        self.srv.post_slotmap((1, 2), (3, 4))
        cases = [
            ("GET", "/api/backend/v1/nothing", 404), ("GET", "/", 404), ("GET", "/api/backend/v1/clients/", 404),
            ("DELETE", "/api/backend/v1/slotmaps/abc", 404), ("DELETE", "/api/backend/v1/slotmaps/", 404),
            ("DELETE", "/api/backend/v1/slotmaps/99999999999999999999999", 404),
            ("DELETE", "/api/backend/v1/slotmaps/196612", 404),  # client slot id of the map
            ("PUT", "/api/backend/v1/slotmaps", 404), ("DELETE", "/api/backend/v1/clients", 404),
            ("GET", "/api/backend/v1/global-reset", 404),
            ("DELETE", "/api/backend/v1/slotmaps/65538", 200),
        ]
        for method, path, status in cases:
            self.assertEqual(self.srv.rest(method, path)[0], status, (method, path))

    def test_exact_answer_of_suite_request(self):
        # The suite's request as it goes on the wire; one answer, then close.
        s = socket.create_connection(("127.0.0.1", self.srv.rest_port), timeout=3)
        s.sendall(b"POST /api/backend/v1/slotmaps HTTP/1.1\r\nHost: 127.0.0.1:9997\r\n"
                  b"Content-Type: application/json\r\nContent-Length: 67\r\n\r\n" + SM_TEXT.encode())
        data = b""
        while True:
            d = s.recv(4096)
            if not d:
                break
            data += d
        s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 201 "), head)
        self.assertIn(b"Content-Length: %d" % len(body), head)
        self.assertEqual(json.loads(body), {"bank": {"bankId": 1, "slotNr": 2},
                                            "client": {"clientId": 3, "slotNr": 4}, "state": "NEW"})

    def test_parallel_requests_and_peers(self):
        errors = []

        def worker(i):
            try:
                p = refsrv.Peer(self.srv.tavko_port)
                p.handshake(f"w{i}")
                p.send_pdu(connect_client_req(suite_identity(CLIENT, f"w{i}"), (i, 0)))
                if p.recv_pdu()["kind"] != "connectClientRes":
                    errors.append(i)
                for _ in range(5):
                    self.srv.get("clients")
                    self.srv.post_slotmap((i, 0), (i, 0))
                p.close()
            except Exception as e:  # noqa: BLE001
                errors.append((i, e))

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(errors, [])
        self.assertEqual(len(self.slotmaps()), 20)


class BadInput(ServerTest):
    def bad_frames(self):
        junk = bytes(range(256))
        return [
            ("random BER", b"\x00\x05\xee\x07\x30\x80\x30\x80"),
            ("junk", (len(junk) + 1).to_bytes(2, "big") + b"\xee\x07" + junk),
            ("empty PDU", b"\x00\x01\xee\x07"),
            ("truncated PDU", b"\x00\x08\xee\x07" + golden("connectClientReq")[:7]),
            ("wrong version", None),
            ("PDU not for the server", b"\x00\x0d\xee\x07" + golden("resetStateReq")),
            ("huge length", bytes.fromhex("3084ffffffff") + b"\0" * 10),
            ("deep nesting", b"\x30\x80" * 2000),
            # an unknown extension of the identity, nested 10000 deep
            ("deep extension", refsrv.pdu("connectClientReq", refsrv.tlv(0xA0, identity(CLIENT, "x") +
                                                                   b"\xbf\x1f\x80" * 10000 + b"\0\0" * 10000))),
        ]

    def test_garbage_closes_that_connection_only(self):
        keeper = self.client("keeper", (1, 1))
        for name, data in self.bad_frames():
            p = self.peer()
            if data is None:
                p.send_pdu(connect_client_req(suite_identity(CLIENT, "v3"), (2, 2), version=3))
            elif name in ("huge length", "deep nesting", "deep extension"):
                p.send_pdu(data)
            else:
                p.send(data)
            self.assertTrue(p.expect_close(2.0), name)
        # Unknown PDUs of an identified peer, a frame longer than announced.
        p = self.client("c2", (2, 2))
        p.send_pdu(golden("tpduModemToCard"))
        self.assertTrue(p.expect_close(2.0))
        self.assertEqual([c["component_id"]["name"] for c in self.srv.get("clients")["clients"]], ["keeper"])
        self.assert_silent(keeper, 0.1)
        keeper.send(PING)
        self.assertEqual(keeper.recv_raw_frame(), PONG)

    def test_half_frames_and_abrupt_closes(self):
        for data in [b"\x00", b"\xff\xff\xee\x07" + b"\0" * 1000, golden("connectClientReq")]:
            p = self.srv.peer()
            p.send(data)
            p.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            p.close()  # reset
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", self.srv.rest_port))
            s.sendall(b"GET /api/backend/v1/clients HTTP/1.1\r\nContent-Length: 99999999\r\n\r\nabc")
            s.close()
        time.sleep(0.2)
        self.assertEqual(self.srv.get("clients"), {"clients": []})
        self.client()


class SwitchTest(ServerTest):
    """test_<name> runs a server with the fault of that switch name."""
    SHORT_IDLE = set()

    def setUp(self):
        name = self._testMethodName[len("test_"):].replace("_", "-")
        self.faults = (name,) if name != "all-switches-covered" else ()
        self.idle = 0.5 if name in self.SHORT_IDLE else 10.0
        super().setUp()


class FaultSwitches(SwitchTest):
    """Each switch changes the behaviour as --list-faults says."""
    SHORT_IDLE = {"no-idle-drop", "errorind-before-close", "keep-duplicate-open"}

    def active_map(self, with_client=False):
        cl = self.client("c", (3, 4)) if with_client else None
        bk = self.bank("b", 1, 8)
        self.assertEqual(self.srv.post_slotmap((1, 2), (3, 4))[0], 201)
        self.active_map_of(bk)
        return cl, bk

    def active_map_of(self, bk):
        """Acknowledges the CreateMappingReq that bank link bk is sent."""
        self.expect_pdu(bk, "createMappingReq")
        bk.send_pdu(result_pdu("createMappingRes", OK))

    def test_all_switches_covered(self):
        import subprocess
        out = subprocess.run([refsrv.SERVER, "--list-faults"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            test = "test_" + line.split()[0].replace("-", "_")
            self.assertTrue(any(hasattr(c, test) for c in (self, LateFaultSwitches, LatePushSwitch)), line)

    def test_no_idle_drop(self):
        self.assert_silent(self.peer(), 1.5)

    def test_errorind_before_close(self):
        self.expect_pdu(self.peer(), "errorInd", 2.0)

    def test_double_id_ack(self):
        p = self.peer()
        p.send_pdu(connect_client_req(suite_identity(CLIENT, "foobar"), (3, 4)))
        self.assertEqual(p.recv_raw_frame(), ID_ACK)
        self.expect_pdu(p, "connectClientRes")

    def test_no_id_ack(self):
        p = self.srv.peer()
        self.peers.append(p)
        self.assertEqual(p.recv_raw_frame(), ID_GET)
        p.send(refsrv.id_resp([(1, b"foobar\0"), (8, b"0/0/0\0")]))
        self.assert_silent(p, 0.5)

    def test_accept_duplicate_client(self):
        self.client()
        self.client(expect=OK)

    def test_keep_duplicate_open(self):
        self.client()
        self.assert_silent(self.client(expect=IDENTITY_IN_USE), 1.5)

    def test_accept_duplicate_bank(self):
        self.bank()
        self.bank(slots=23, expect=OK)

    def test_replace_bank_entry(self):
        self.bank(slots=8)
        self.bank(slots=23, expect=IDENTITY_IN_USE)
        self.assertEqual([b["numberOfSlots"] for b in self.srv.get("banks")["banks"]], [23])

    def test_list_unidentified(self):
        self.bank("bank")
        self.peer("foobar")
        self.assertEqual([(c["state"], c["component_id"]["name"]) for c in self.srv.get("clients")["clients"]],
                         [("ESTABLISHED", "foobar")])
        self.assertEqual([(b["state"], b["component_id"]["name"]) for b in self.srv.get("banks")["banks"]],
                         [("CONNECTED_POOLD", "bank"), ("ESTABLISHED", "foobar")])

    def test_reset_keeps_state(self):
        self.srv.post_slotmap((1, 2), (3, 4))
        self.assertEqual(self.srv.reset()[0], 200)
        self.assertEqual(len(self.slotmaps()), 1)

    def test_wrong_client_state(self):
        self.client()
        self.assertEqual(self.srv.get("clients")["clients"][0]["state"], "ESTABLISHED")

    def test_mangle_identity(self):
        self.client()
        self.bank()
        self.assertEqual(self.srv.get("clients")["clients"][0]["component_id"]["name"], "foobar-x")
        self.assertEqual(self.srv.get("banks")["banks"][0]["component_id"]["name"], "foobar-x")

    def test_post_returns_200(self):
        self.assertEqual(self.srv.post_slotmap((1, 2), (3, 4))[0], 200)

    def test_no_range_check(self):
        for bank, client in [((10000, 2), (3, 4)), ((100, 2000), (5, 4)), ((100, 2), (3000, 4)), ((101, 2), (3, 4000))]:
            self.assertEqual(self.srv.post_slotmap(bank, client)[0], 201)

    # one field's check lifted: only that field's out-of-range value passes
    RANGE_CASES = [((100, 2000), (5, 4)), ((100, 2), (3000, 4)), ((101, 2), (3, 4000))]

    def assert_range_check_lifted_for(self, k):
        for i, (bank, client) in enumerate(self.RANGE_CASES):
            self.assertEqual(self.srv.post_slotmap(bank, client)[0], 201 if i == k else 400, (bank, client))

    def test_no_range_check_bank_slot(self):
        self.assert_range_check_lifted_for(0)

    def test_no_range_check_client_id(self):
        self.assert_range_check_lifted_for(1)

    def test_no_range_check_client_slot(self):
        self.assert_range_check_lifted_for(2)

    def test_no_push_on_connect(self):
        self.srv.post_slotmap((1, 2), (3, 4))
        self.assert_silent(self.bank())
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "NEW")])

    def test_no_push_on_post(self):
        bk = self.bank()
        self.srv.post_slotmap((1, 2), (3, 4))
        self.assert_silent(bk)
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "NEW")])

    def test_lazy_state(self):
        bk = self.bank()
        self.srv.post_slotmap((1, 2), (3, 4))
        self.expect_pdu(bk, "createMappingReq")
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "NEW")])

    def test_new_listed_unack(self):
        self.srv.post_slotmap((1, 2), (3, 4))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "UNACKNOWLEDGED")])
        self.active_map_of(self.bank())
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "ACTIVE")])

    def test_list_slotmaps_twice(self):
        self.srv.post_slotmap((1, 2), (3, 4))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "NEW")] * 2)

    def test_no_activate(self):
        cl, _ = self.active_map(with_client=True)
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "UNACKNOWLEDGED")])
        self.assert_silent(cl)

    def test_no_client_config(self):
        cl, _ = self.active_map(with_client=True)
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "ACTIVE")])
        self.assert_silent(cl)

    def test_delete_by_client_slot(self):
        self.srv.post_slotmap((1, 2), (3, 4))
        self.assertEqual(self.srv.delete((1, 2))[0], 404)
        self.assertEqual(self.srv.delete((3, 4))[0], 200)

    def test_delete_nonexistent_200(self):
        self.assertEqual(self.srv.delete((11, 12))[0], 200)

    def test_keep_deleted_entry(self):
        _, bk = self.active_map()
        self.assertEqual(self.srv.delete((1, 2))[0], 200)
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "DELETE_REQ")])
        self.expect_pdu(bk, "removeMappingReq")
        bk.send_pdu(result_pdu("removeMappingRes", OK))
        self.assertEqual(self.slotmaps(), [])

    def test_no_remove_req(self):
        _, bk = self.active_map()
        self.assertEqual(self.srv.delete((1, 2))[0], 200)
        self.assertEqual(self.slotmaps(), [])
        self.assert_silent(bk)

    def test_no_client_detach(self):
        cl, bk = self.active_map(with_client=True)
        self.expect_pdu(cl, "configClientBankReq")
        self.assertEqual(self.srv.delete((1, 2))[0], 200)
        self.expect_pdu(bk, "removeMappingReq")
        self.assert_silent(cl)

    def test_detach_with_bank_address(self):
        cl, bk = self.active_map(with_client=True)
        self.assertEqual(config_req(self.expect_pdu(cl, "configClientBankReq")), ((1, 2), b"\x7f\0\0\1", 9999))
        self.assertEqual(self.srv.delete((1, 2))[0], 200)
        self.expect_pdu(bk, "removeMappingReq")
        self.assertEqual(config_req(self.expect_pdu(cl, "configClientBankReq")), ((1, 2), b"\x7f\0\0\1", 9999))

    def test_id_ack_before_remove(self):
        _, bk = self.active_map()
        self.assertEqual(self.srv.delete((1, 2))[0], 200)
        self.assertEqual(bk.recv_raw_frame(), ID_ACK)
        self.expect_pdu(bk, "removeMappingReq")

    def test_extra_json_key(self):
        for res in ["clients", "banks", "slotmaps"]:
            self.assertEqual(self.srv.get(res)["count"], 0)

    def test_binary_body(self):
        for res in ["clients", "banks", "slotmaps"]:
            st, body = self.srv.rest("GET", "/api/backend/v1/" + res)
            self.assertTrue(any(b >= 0x80 for b in body), body)

    def listed_bank(self):
        self.bank(slots=8)
        b, = self.srv.get("banks")["banks"]
        return b["state"], b["bankId"], b["numberOfSlots"]

    def test_wrong_bank_id(self):
        self.assertEqual(self.listed_bank(), ("CONNECTED_POOLD", 0, 8))

    def test_wrong_bank_state(self):
        self.assertEqual(self.listed_bank(), ("ESTABLISHED", 1, 8))

    def test_duplicate_illegal_id(self):
        self.client()
        self.client(expect=ILLEGAL_CLIENT_ID)
        self.bank()
        self.bank(slots=23, expect=ILLEGAL_BANK_ID)
        self.assertEqual([len(self.srv.get(r)[r]) for r in ("clients", "banks")], [1, 1])

    def test_accept_not_ok(self):
        self.client(expect=IDENTITY_IN_USE)
        self.bank(expect=IDENTITY_IN_USE)
        self.assertEqual([len(self.srv.get(r)[r]) for r in ("clients", "banks")], [1, 1])

    def test_out_of_range_422(self):
        self.assertEqual(self.srv.post_slotmap((10000, 2), (3, 4))[0], 422)
        self.assertEqual(self.srv.post_slotmap((1, 2), (3, 4000))[0], 422)
        self.assertEqual(self.srv.rest("POST", "/api/backend/v1/slotmaps", "{}")[0], 400)
        self.assertEqual(self.srv.post_slotmap((1, 2), (3, 4))[0], 201)

    def test_delete_nonexistent_400(self):
        self.assertEqual(self.srv.delete((11, 12))[0], 400)
        self.srv.post_slotmap((1, 2), (3, 4))
        self.assertEqual(self.srv.delete((1, 2))[0], 200)

    def test_stale_active_state(self):
        cl, bk = self.active_map(with_client=True)
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "UNACKNOWLEDGED")])
        self.expect_pdu(cl, "configClientBankReq")
        # still ACTIVE inside: its deletion detaches the client
        self.assertEqual(self.srv.delete((1, 2))[0], 200)
        self.expect_pdu(bk, "removeMappingReq")
        self.assertEqual(config_req(self.expect_pdu(cl, "configClientBankReq")), ((1, 2), b"\0\0\0\0", 0))

    def mapping_slots_sent(self):
        """(client slot, bank slot) of the create and of the remove request
        that map (1, 2) -> (3, 4) gives its bank."""
        bk = self.bank()
        self.srv.post_slotmap((1, 2), (3, 4))
        create = mapping_req_slots(self.expect_pdu(bk, "createMappingReq"))
        bk.send_pdu(result_pdu("createMappingRes", OK))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "ACTIVE")])
        self.srv.delete((1, 2))
        return create, mapping_req_slots(self.expect_pdu(bk, "removeMappingReq"))

    def test_create_wrong_client_slot(self):
        self.assertEqual(self.mapping_slots_sent(), (((3, 5), (1, 2)), ((3, 4), (1, 2))))

    def test_create_wrong_bank_slot(self):
        self.assertEqual(self.mapping_slots_sent(), (((3, 4), (1, 3)), ((3, 4), (1, 2))))

    def test_remove_wrong_client_slot(self):
        self.assertEqual(self.mapping_slots_sent(), (((3, 4), (1, 2)), ((3, 5), (1, 2))))

    def test_remove_wrong_bank_slot(self):
        self.assertEqual(self.mapping_slots_sent(), (((3, 4), (1, 2)), ((3, 4), (1, 3))))

    def test_config_wrong_bank_slot(self):
        cl, bk = self.active_map(with_client=True)
        self.assertEqual(config_req(self.expect_pdu(cl, "configClientBankReq")), ((1, 3), b"\x7f\0\0\1", 9999))
        self.assertEqual(self.srv.delete((1, 2))[0], 200)
        self.assertEqual(mapping_req_slots(self.expect_pdu(bk, "removeMappingReq")), ((3, 4), (1, 2)))
        self.assertEqual(config_req(self.expect_pdu(cl, "configClientBankReq")), ((1, 2), b"\0\0\0\0", 0))

    def test_delete_returns_204(self):
        self.srv.post_slotmap((1, 2), (3, 4))
        self.assertEqual(self.srv.delete((1, 2)), (204, b""))
        self.assertEqual(self.slotmaps(), [])
        self.assertEqual(self.srv.delete((1, 2))[0], 404)

    def test_reset_returns_204(self):
        self.srv.post_slotmap((1, 2), (3, 4))
        self.assertEqual(self.srv.reset()[0], 204)
        self.assertEqual(self.slotmaps(), [])

    def test_slow_rest(self):
        t0 = time.monotonic()
        self.assertEqual(self.srv.post_slotmap((1, 2), (3, 4))[0], 201)
        self.assertGreater(time.monotonic() - t0, 2.4)

    def test_empty_list_404(self):
        for res in ["clients", "banks", "slotmaps"]:
            self.assertEqual(self.srv.rest("GET", "/api/backend/v1/" + res), (404, b'{"%s":[]}' % res.encode()))
        self.client()
        self.bank()
        self.srv.post_slotmap((1, 2), (3, 4))
        for res in ["clients", "banks", "slotmaps"]:
            self.assertEqual(len(self.srv.get(res)[res]), 1)

    def test_eager_activate(self):
        cl = self.client("c", (3, 4))
        bk = self.bank("b", 1, 8)
        self.srv.post_slotmap((1, 2), (3, 4))
        self.expect_pdu(bk, "createMappingReq")
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "ACTIVE")])
        self.assertEqual(config_req(self.expect_pdu(cl, "configClientBankReq")), ((1, 2), b"\x7f\0\0\1", 9999))
        bk.send_pdu(result_pdu("createMappingRes", OK))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "ACTIVE")])
        self.assert_silent(cl)

    def test_duplicate_drops_first(self):
        first = self.client()
        dup = self.client(expect=IDENTITY_IN_USE)
        self.assertTrue(dup.expect_close(2.0))
        self.assertTrue(first.expect_close(2.0))
        self.assertEqual(self.srv.get("clients"), {"clients": []})

    def test_old_version(self):
        p = self.peer()
        p.send_pdu(connect_client_req(suite_identity(CLIENT, "foobar"), (3, 4)))
        r = p.recv_pdu()
        self.assertEqual((r["version"], r["kind"]), (1, "connectClientRes"))

    def test_errorind_on_id_resp(self):
        p = self.srv.peer()
        self.peers.append(p)
        self.assertEqual(p.recv_raw_frame(), ID_GET)
        p.send(refsrv.id_resp([(1, b"foobar\0"), (8, b"0/0/0\0")]))
        self.expect_pdu(p, "errorInd")
        self.assert_silent(p)

    def test_repeat_id_ack(self):
        p = self.srv.peer()
        self.peers.append(p)
        self.assertEqual(p.recv_raw_frame(), ID_GET)
        p.send(refsrv.id_resp([(1, b"foobar\0"), (8, b"0/0/0\0")]))
        self.assertEqual([p.recv_raw_frame(), p.recv_raw_frame()], [ID_ACK, ID_ACK])
        self.assert_silent(p)

    def detach_sent(self):
        """(bank slot, ip, port) of the request that detaches the client of
        an ACTIVE map (1, 2) -> (3, 4) when the map is deleted."""
        cl, bk = self.active_map(with_client=True)
        self.expect_pdu(cl, "configClientBankReq")
        self.assertEqual(self.srv.delete((1, 2))[0], 200)
        self.expect_pdu(bk, "removeMappingReq")
        return config_req(self.expect_pdu(cl, "configClientBankReq"))

    def test_detach_with_bank_ip(self):
        self.assertEqual(self.detach_sent(), ((1, 2), b"\x7f\0\0\1", 0))

    def test_detach_with_bank_port(self):
        self.assertEqual(self.detach_sent(), ((1, 2), b"\0\0\0\0", 9999))

    def test_list_wrong_bank_slot(self):
        self.srv.post_slotmap((1, 2), (3, 4))
        self.assertEqual(self.slotmaps(), [(1, 3, 3, 4, "NEW")])
        self.assertEqual(self.srv.delete((1, 2))[0], 200)

    def listed_identities(self):
        self.client()
        self.bank()
        return [self.srv.get(r)[r][0]["component_id"] for r in ("clients", "banks")]

    def test_identity_type_swapped(self):
        self.assertEqual([i["type_"] for i in self.listed_identities()], ["poold", "client"])

    def test_identity_empty_software(self):
        self.assertEqual([(i["software"], i["swVersion"]) for i in self.listed_identities()], [("", "0.1")] * 2)

    def test_identity_empty_sw_version(self):
        self.assertEqual([(i["software"], i["swVersion"]) for i in self.listed_identities()], [("zavik", "")] * 2)

    def test_identity_drop_optionals(self):
        self.assertEqual([sorted(i) for i in self.listed_identities()], [["name", "software", "swVersion", "type_"]] * 2)

    def test_identity_empty_optionals(self):
        opt = {"hwManufacturer": "Vektrom", "hwModel": "", "hwSerialNr": "", "hwVersion": "", "fwVersion": ""}
        self.assertEqual([{k: i[k] for k in opt} for i in self.listed_identities()], [opt] * 2)

    def one_empty(self, member):
        """Only that absent member is listed, as an empty text."""
        listed = self.listed_identities()
        self.assertEqual([i[member] for i in listed], [""] * 2)
        absent = {"hwModel", "hwSerialNr", "hwVersion", "fwVersion"} - {member}
        self.assertEqual([absent & set(i) for i in listed], [set()] * 2)

    def test_identity_empty_hw_model(self):
        self.one_empty("hwModel")

    def test_identity_empty_hw_serial_nr(self):
        self.one_empty("hwSerialNr")

    def test_identity_empty_hw_version(self):
        self.one_empty("hwVersion")

    def test_identity_empty_fw_version(self):
        self.one_empty("fwVersion")

    def test_list_wrong_client_slot(self):
        self.srv.post_slotmap((1, 2), (3, 4))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 5, "NEW")])

    def assert_stops_accepting(self, port, request):
        """After the first reset the listener on port queues one connection,
        which is never served, and leaves the connects after it unanswered."""
        self.assertEqual(self.srv.reset()[0], 200)
        queued = socket.create_connection(("127.0.0.1", port), timeout=1)
        try:
            queued.sendall(request)
            queued.settimeout(1)
            with self.assertRaises(TimeoutError):
                queued.recv(100)
            queued.close()  # a closed connection stays queued
            for _ in range(2):
                with self.assertRaises(TimeoutError):
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
        finally:
            queued.close()

    def test_card_stops_accepting(self):
        self.client()
        self.assert_stops_accepting(self.srv.tavko_port, b"")
        self.assertEqual(self.srv.get("clients"), {"clients": []})

    def test_rest_stops_accepting(self):
        self.assertEqual(self.srv.get("clients"), {"clients": []})
        self.assert_stops_accepting(self.srv.rest_port, b"GET /api/backend/v1/clients HTTP/1.1\r\nHost: x\r\n\r\n")
        self.client()


class LateFaultSwitches(SwitchTest):
    """The switches that delay a step past the suite's deadline: not done by
    then, done a little later (apart from FaultSwitches: they take a while)."""
    SHORT_IDLE = {"late-idle-drop"}

    def test_late_idle_drop(self):
        p = self.peer()
        t0 = time.monotonic()
        self.assertTrue(p.expect_close(5.0))
        self.assertGreater(time.monotonic() - t0, 3.3)

    def test_late_id_ack(self):
        p = self.srv.peer()
        self.peers.append(p)
        self.assertEqual(p.recv_raw_frame(), ID_GET)
        p.send(refsrv.id_resp([(1, b"foobar\0"), (8, b"0/0/0\0")]))
        self.assertIsNone(p.recv_raw_frame(4.2))
        self.assertEqual(p.recv_raw_frame(0.8), ID_ACK)
        p.send_pdu(connect_client_req(suite_identity(CLIENT, "foobar"), (3, 4)))
        self.expect_pdu(p, "connectClientRes")

    def test_late_connect_res(self):
        p = self.peer()
        p.send_pdu(connect_client_req(suite_identity(CLIENT, "foobar"), (3, 4)))
        self.assertIsNone(p.recv_raw_frame(10.2))
        self.assertEqual(ints(self.expect_pdu(p, "connectClientRes", 0.8)["body"][1:2]), [OK])
        self.assertEqual(len(self.srv.get("clients")["clients"]), 1)

    def test_late_duplicate_close(self):
        self.client()
        dup = self.client(expect=IDENTITY_IN_USE)
        self.assertFalse(dup.expect_close(10.2))
        self.assertTrue(dup.expect_close(0.8))


class LatePushSwitch(SwitchTest):
    """The switch whose step lands past the suite's 60 s guard."""

    def test_late_push_on_post(self):
        bk = self.bank()
        t0 = time.monotonic()
        self.assertEqual(self.srv.post_slotmap((1, 2), (3, 4)), (201, json.dumps(
            {"bank": {"bankId": 1, "slotNr": 2}, "client": {"clientId": 3, "slotNr": 4}, "state": "UNACKNOWLEDGED"},
            separators=(",", ":")).encode()))
        self.assertEqual(self.slotmaps(), [(1, 2, 3, 4, "UNACKNOWLEDGED")])
        self.assertIsNone(bk.recv_raw_frame(62.5 - (time.monotonic() - t0)))
        self.assertEqual(mapping_req_slots(self.expect_pdu(bk, "createMappingReq", 1.0)), ((3, 4), (1, 2)))


class Options(unittest.TestCase):
    def test_bad_options_and_fault_list(self):
        import subprocess
        for args in [["--fault=nope"], ["--port", "0"], ["--idle-timeout", "x"], ["--bogus"], ["--port"]]:
            r = subprocess.run([refsrv.SERVER] + args, capture_output=True, timeout=5)
            self.assertEqual(r.returncode, 2, args)
        r = subprocess.run([refsrv.SERVER, "--list-faults"], capture_output=True, timeout=5, text=True)
        names = [line.split()[0] for line in r.stdout.splitlines()]
        self.assertEqual(len(names), 74)
        self.assertIn("no-idle-drop", names)
        # A port in use is reported, not ignored.
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 23991))
        blocker.listen()
        r = subprocess.run([refsrv.SERVER, "--port", "23991", "--rest-port", "23990"], capture_output=True,
                           timeout=5)
        blocker.close()
        self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--base":
        base = int(sys.argv[2])
        PORTS = iter(range(base, base + 198, 2))
        del sys.argv[1:3]
    unittest.main(verbosity=2)
