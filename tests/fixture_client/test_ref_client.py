#!/usr/bin/env python3
"""Tests of zavik-ref-client: raw sockets play the server and the bank, and
the shell mode is driven through its standard streams.

usage: test_ref_client.py --base PORT [unittest args]   (uses PORT..PORT+99)
"""

import itertools
import os
import random
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import refcl  # noqa: E402
from refcl import (ATR, CLIENT, ID_ACK, ILLEGAL_BANK_ID, ILLEGAL_CLIENT_ID, OK,  # noqa: E402
                   Listener, RefClient, config_client_bank_req, connect_client_req_fields,
                   connect_client_res, dump, id_get, ipa_frame, result_of, result_pdu, set_atr_req,
                   tavko_frame, tpdu_card_to_modem, tpdu_fields)
from refcl import golden  # noqa: E402

PORTS = iter(range(25000, 25100, 3))
BANK_SLOT = (1, 0)
CSLOT = (321, 123)


class ClientTest(unittest.TestCase):
    """One client per test with its server listener; `args` are extra options."""
    shell = False
    faults = ()
    args = ()
    exited = False  # the test saw the client end by itself

    def setUp(self):
        p = next(PORTS)
        self.srv_port, self.bank_port, self.alt_port = p, p + 1, p + 2
        self.srv = Listener(self.srv_port)
        self.banks = []
        self.conns = []
        args = ["-p", str(self.srv_port), "-c", str(CSLOT[0]), "-n", str(CSLOT[1])]
        if self.shell:
            args = ["-i", "127.0.0.1"] + args + ["--shell"]
        args += ["--fault=" + f for f in self.faults] + list(self.args)
        self.cl = RefClient(args, stdin=self.shell)

    def tearDown(self):
        for c in self.conns:
            c.close()
        for b in self.banks:
            b.close()
        self.srv.close()
        alive = self.cl.alive() or self.exited
        rc = self.cl.stop()
        self.assertTrue(alive, "client died:\n" + self.cl.stderr())
        self.assertEqual(rc, 0, "no clean exit on SIGTERM:\n" + self.cl.stderr())

    def accept(self, listener=None, timeout=5.0):
        c = (listener or self.srv).accept(timeout)
        self.conns.append(c)
        return c

    def bank_listener(self, port=None):
        b = Listener(port or self.bank_port)
        self.banks.append(b)
        return b

    def connect(self, result=OK):
        """CONNECT: the client's server link up and its connect request answered."""
        s = self.accept()
        _, req = s.handshake()
        self.assertEqual(req["kind"], "connectClientReq")
        s.send_pdu(connect_client_res(result))
        return s

    def config(self, s, ip, port, bank_slot=BANK_SLOT):
        s.send_pdu(config_client_bank_req(bank_slot, ip, port))
        res = s.pdu()
        self.assertEqual(res["kind"], "configClientBankRes")
        return result_of(res)

    def attach(self, s, bank=None, port=None, bank_slot=BANK_SLOT):
        """ATTACH: configuration answered ok, bank link up, connect request answered."""
        bank = bank or (self.banks[0] if self.banks else self.bank_listener())
        self.assertEqual(self.config(s, "127.0.0.1", port or bank.port, bank_slot), OK)
        b = self.accept(bank)
        _, req = b.handshake()
        self.assertEqual(req["kind"], "connectClientReq")
        b.send_pdu(connect_client_res(OK))
        return b

    def withdraw(self, s):
        self.assertEqual(self.config(s, "0.0.0.0", 0), OK)

    def attached(self):
        s = self.connect()
        b = self.attach(s)
        return s, b

    def set_atr(self, b, atr=ATR):
        b.send_pdu(set_atr_req(CSLOT, atr))
        res = b.pdu()
        self.assertEqual((res["kind"], result_of(res)), ("setAtrRes", OK))
        self.assertEqual(self.cl.line(), ("SET_ATR: " + dump(atr)).encode())

    def c2b(self, b, apdu):
        self.cl.write(apdu.hex().upper() + "\n")
        p = b.pdu()
        self.assertEqual(p["kind"], "tpduModemToCard")
        frm, to, _, data = tpdu_fields(p)
        self.assertEqual((frm, to, data.hex()), (CSLOT, BANK_SLOT, apdu.hex()))

    def b2c(self, b, rapdu, frm=BANK_SLOT, to=CSLOT):
        b.send_pdu(tpdu_card_to_modem(frm, to, rapdu))


class CodecCrossCheck(unittest.TestCase):
    """The tests' BER builders give the golden octets of the suite's codec."""

    def test_builders_match_golden(self):
        cases = [
            ("setAtrReq", refcl.set_atr_req((7, 0), bytes.fromhex("3B9F96801FC78031E073FE211B63F100AD830F9000"),
                                            tag=8)),
            ("setAtrRes", result_pdu("setAtrRes", OK, tag=8)),
            ("configClientBankReq", config_client_bank_req((1, 3), "2001:db8::1", 9999, tag=5)),
            ("configClientBankRes", result_pdu("configClientBankRes", OK, tag=5)),
            ("tpduCardToModem", tpdu_card_to_modem((1, 3), (7, 0), bytes((i * 7 + 3) % 256 for i in range(256)) +
                                                   b"\x90\x00", flags=(False, True, False, False),
                                                   tag=0x7FFFFFFF)),
            ("tpduModemToCard", refcl.tpdu_modem_to_card((7, 0), (1, 3), bytes.fromhex("A0D6000080") +
                                                         bytes(range(128)), flags=(True, True, False, False),
                                                         tag=0x11170)),
        ]
        for name, built in cases:
            with self.subTest(name):
                self.assertEqual(built.hex(), golden(name).hex())


class Ipa(ClientTest):
    def test_id_resp_has_exactly_the_requested_tags(self):
        # In request order, duplicates repeated; the connection is reused.
        s = self.accept()
        for tags in [(1, 8), (8, 1), (1, 1, 8), (0, 1, 2, 3, 4, 5, 6, 7, 8, 0x23), (8,), ()]:
            with self.subTest(tags=tags):
                s.send(id_get(tags))
                stream, _, payload = s.frame()
                self.assertEqual(stream, 0xFE)
                elements = refcl.id_resp_elements(payload)
                self.assertEqual([t for t, _ in elements], list(tags))
                d = dict(elements)
                if 1 in d:
                    self.assertEqual(d[1], b"zavik-ref-client\x00")
        self.assertTrue(s.silent(0.5), "something sent before the ID_ACK")

    def test_connect_request_after_id_ack_only(self):
        s = self.accept()
        s.ping()
        s.send(id_get((1, 8)))
        s.frame()
        self.assertTrue(s.silent(1.5), "connect request before the ID_ACK")
        s.send(ID_ACK)
        req = s.pdu()
        self.assertEqual((req["version"], req["kind"]), (2, "connectClientReq"))
        ident, cslot = connect_client_req_fields(req)
        self.assertEqual(ident["type"], CLIENT)
        self.assertEqual(ident["name"], "zavik-ref-client")
        self.assertEqual(cslot, CSLOT)
        # A second ACK sends no second request; PINGs still answered.
        s.send(ID_ACK)
        s.ping()
        self.assertTrue(s.silent(0.5))

    def test_id_ack_without_id_get(self):
        s = self.accept()
        s.send(ID_ACK)
        self.assertEqual(s.pdu()["kind"], "connectClientReq")

    def test_split_and_coalesced_frames(self):
        s = self.accept()
        data = id_get((1, 8)) + ID_ACK + refcl.PING
        for b in data:
            s.send(bytes([b]))
            time.sleep(0.005)
        stream, _, payload = s.frame()
        self.assertEqual(payload[0], 0x05)
        self.assertEqual(s.pdu()["kind"], "connectClientReq")
        self.assertEqual(s.frame()[2], b"\x01")
        # Response, configuration and ping in one segment.
        s.send(tavko_frame(connect_client_res()) + tavko_frame(config_client_bank_req(BANK_SLOT, "0.0.0.0", 0)) +
               refcl.PING)
        self.assertEqual(result_of(s.pdu()), OK)
        self.assertEqual(s.frame()[2], b"\x01")


class ServerLink(ClientTest):
    def test_retries_until_the_server_listens(self):
        self.srv.close()
        time.sleep(2.5)
        self.srv = Listener(self.srv_port)
        t0 = time.monotonic()
        self.connect()
        self.assertLess(time.monotonic() - t0, 2.0)

    def test_reconnects_after_loss(self):
        for _ in range(3):
            s = self.connect()
            s.close()
            t0 = time.monotonic()
            s = self.accept(timeout=3.0)
            self.assertLess(time.monotonic() - t0, 2.0)
            s.close()

    def test_rejection_closes_the_link_then_retries(self):
        for result in (ILLEGAL_CLIENT_ID, 6, 100):
            with self.subTest(result=result):
                s = self.connect(result)
                s.expect_closed(3.0)
                # Retried a second later, as if new.
                s = self.connect()
                self.assertTrue(s.silent(1.0))
                s.close()

    def test_other_pdus_are_ignored(self):
        s = self.connect()
        for p in [result_pdu("resetStateRes"), set_atr_req(CSLOT, ATR), result_pdu("setAtrRes"),
                  tpdu_card_to_modem(BANK_SLOT, CSLOT, b"\x90\x00"), connect_client_res(OK, version=3)]:
            s.send_pdu(p)
        self.assertTrue(s.silent(1.0))
        s.ping()


class BankLink(ClientTest):
    def test_attach_connects_with_the_same_identity(self):
        s = self.connect()
        bank = self.bank_listener()
        self.assertEqual(self.config(s, "127.0.0.1", bank.port), OK)
        b = self.accept(bank)
        elements, req = b.handshake()
        self.assertEqual([t for t, _ in elements], [1, 8])
        ident, cslot = connect_client_req_fields(req)
        self.assertEqual((ident["type"], ident["name"], cslot), (CLIENT, "zavik-ref-client", CSLOT))
        b.ping()

    def test_reconnects_to_the_bank_after_its_loss(self):
        s = self.connect()
        b = self.attach(s)
        for _ in range(2):
            b.close()
            t0 = time.monotonic()
            b = self.accept(self.banks[0], timeout=3.0)
            self.assertLess(time.monotonic() - t0, 2.0)
            _, req = b.handshake()
            self.assertEqual(req["kind"], "connectClientReq")
            b.send_pdu(connect_client_res(OK))
        # Server link untouched.
        s.ping()

    def test_bank_not_listening_yet(self):
        s = self.connect()
        self.assertEqual(self.config(s, "127.0.0.1", self.bank_port), OK)
        time.sleep(1.5)
        b = self.accept(self.bank_listener(), timeout=3.0)
        _, req = b.handshake()
        self.assertEqual(req["kind"], "connectClientReq")

    def test_withdraw_closes_silently_and_stays_away(self):
        s = self.connect()
        b = self.attach(s)
        self.withdraw(s)
        b.expect_closed(3.0)
        self.assertTrue(self.banks[0].no_connect(2.5), "bank reconnected after the withdrawal")
        # A new assignment is followed again.
        b = self.attach(s)
        b.ping()

    def test_withdraw_with_ipv6_zero_and_without_bank(self):
        s = self.connect()
        self.assertEqual(self.config(s, "::", 0), OK)
        b = self.attach(s)
        self.assertEqual(self.config(s, "::", 0), OK)
        b.expect_closed(3.0)

    def test_server_loss_drops_the_bank_and_the_assignment(self):
        s = self.connect()
        b = self.attach(s)
        s.close()
        b.expect_closed(3.0)
        s = self.connect()
        self.assertTrue(self.banks[0].no_connect(2.5), "bank reconnected without a new assignment")
        b = self.attach(s)
        b.ping()

    def test_reassignment_moves_the_bank_link(self):
        s = self.connect()
        b = self.attach(s)
        other = self.bank_listener(self.alt_port)
        b2 = self.attach(s, other)
        b.expect_closed(3.0)
        b2.ping()
        # The same assignment again keeps the link.
        self.assertEqual(self.config(s, "127.0.0.1", other.port), OK)
        self.assertTrue(b2.silent(1.5))

    def test_unusable_address_refused(self):
        s = self.connect()
        for ip, port in [("127.0.0.1", 0), ("127.0.0.1", 70000), ("0.0.0.0", 1)]:
            with self.subTest(ip=ip, port=port):
                r = self.config(s, ip, port)
                if (ip, port) == ("0.0.0.0", 1):
                    self.assertEqual(r, OK)  # an address, if an odd one
                else:
                    self.assertEqual(r, ILLEGAL_BANK_ID)
        s.ping()


class Shell(ClientTest):
    shell = True

    def test_set_atr_line_exact(self):
        s, b = self.attached()
        self.set_atr(b)
        # An empty ATR gives the bare prefix.
        self.set_atr(b, b"")

    def test_random_exchanges(self):
        s, b = self.attached()
        self.set_atr(b)
        rnd = random.Random(7)
        for i in range(50):
            c = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 270)))
            r = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 270)))
            self.c2b(b, c)
            self.b2c(b, r)
            self.assertEqual(self.cl.line(), ("R-APDU: " + dump(r)).encode())
        self.assertTrue(self.cl.no_line(0.3))
        self.assertIn("zavik-ref-client", self.cl.stderr())

    def test_foreign_slots_not_printed(self):
        s, b = self.attached()
        self.set_atr(b)
        self.c2b(b, b"\xA0\xA4\x00\x00\x02\x3F\x00")
        for frm, to in [(BANK_SLOT, (1023, 123)), ((1023, 0), CSLOT), (BANK_SLOT, (321, 0)), ((1, 1), CSLOT)]:
            self.b2c(b, b"\x6a\x82", frm, to)
        b.send_pdu(set_atr_req((1023, 123), ATR))  # not ours: ignored
        self.b2c(b, b"\x90\x00")
        self.assertEqual(self.cl.line(), b"R-APDU: 90 00 ")
        self.assertTrue(self.cl.no_line(0.5))
        self.assertTrue(b.silent(0.3))

    def test_r_apdu_on_server_link_not_printed(self):
        s, b = self.attached()
        s.send_pdu(tpdu_card_to_modem(BANK_SLOT, CSLOT, b"\x90\x00"))
        self.assertTrue(self.cl.no_line(1.0))

    def test_input_lines(self):
        s, b = self.attached()
        # Lower case, CR LF and an empty line are taken; bad lines dropped.
        self.cl.write("zz\n123\n00 A4\n")
        self.cl.write("a0b1\r\n\n")
        p = tpdu_fields(b.pdu())
        self.assertEqual(p[3], b"\xa0\xb1")
        self.assertEqual(tpdu_fields(b.pdu())[3], b"")
        self.assertTrue(b.silent(0.5))
        self.assertIn("not a hex C-APDU", self.cl.stderr())

    def test_lines_before_the_bank_are_dropped(self):
        self.cl.write("00A4040000\n")
        s = self.connect()
        self.cl.write("00A4040001\n")
        b = self.attach(s)
        self.assertTrue(b.silent(0.5))
        self.c2b(b, b"\x00\xa4\x04\x00\x02")

    def test_end_of_input_exits_after_relaying(self):
        s, b = self.attached()
        self.cl.write("00B0000010")  # last line without LF
        self.cl.close_stdin()
        self.assertEqual(tpdu_fields(b.pdu())[3], bytes.fromhex("00B0000010"))
        self.assertEqual(self.cl.p.wait(timeout=3), 0)
        b.expect_closed(2.0)
        self.exited = True



class ShellByName(unittest.TestCase):
    def test_shell_name_selects_shell_mode(self):
        # Run as qlb-zavik-client-shell: reads stdin, ends with it.
        exe = os.path.join(os.path.dirname(refcl.CLIENT_EXE), "qlb-zavik-client-shell")
        if not os.path.exists(exe):
            exe = os.path.join(os.path.dirname(os.path.realpath(refcl.CLIENT_EXE)), "qlb-zavik-client-shell")
        p = subprocess.run([exe, "-i", "127.0.0.1", "-c", "1", "-n", "2", "-p", str(next(PORTS))],
                           input=b"00A4\n", capture_output=True, timeout=5)
        self.assertEqual((p.returncode, p.stdout), (0, b""))
        self.assertIn(b"no bank link", p.stderr)

    def test_external_mode_ignores_stdin(self):
        p = subprocess.Popen([refcl.CLIENT_EXE, "-p", str(next(PORTS))], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        p.stdin.close()
        time.sleep(1.0)
        self.assertIsNone(p.poll())
        p.terminate()
        self.assertEqual(p.wait(5), 0)
        self.assertEqual(p.stdout.read(), b"")


class BadInput(ClientTest):
    """Malformed input on either link or stdin is dropped; the client goes on."""
    shell = True

    def bad_frames(self):
        junk = bytes(random.Random(3).randrange(256) for _ in range(300))
        good = connect_client_res(OK)
        return [
            ipa_frame(0xEE, b""),                          # EE without ext
            ipa_frame(0xEE, b"\x00\x01\x02", ext=0x00),    # CTRL
            ipa_frame(0x12, b"xyz"),                       # unknown stream
            ipa_frame(0xFE, b""),                          # empty CCM
            ipa_frame(0xFE, b"\x04\x01"),                  # ID_GET cut in an element
            ipa_frame(0xFE, b"\x04\x00\x01"),              # zero-length element
            ipa_frame(0xFE, b"\x04\xff\x01"),              # element longer than the body
            ipa_frame(0xFE, b"\x05\x00"),                  # stray ID_RESP
            ipa_frame(0xFE, b"\x77"),                      # unknown CCM type
            tavko_frame(b""),
            tavko_frame(junk),
            tavko_frame(good[:-3]),                        # truncated
            tavko_frame(b"\x30\x80" * 200),                # deep indefinite nesting
            tavko_frame(b"\x30\x84\xff\xff\xff\xff"),      # length beyond the frame
            tavko_frame(b"\x04\x02\x90\x00"),              # not a TavkoPDU
            tavko_frame(refcl.pdu("configClientBankReq", refcl.tlv(0xA0, refcl.slot(1, 0)) +
                                  refcl.tlv(0xA1, refcl.tlv(0x80, b"\x7f\x00\x00\x01\x00") +
                                            refcl.tlv(0x80, b"\x27\x0f")))),  # 5-octet IPv4
            tavko_frame(refcl.pdu("tpduCardToModem", b"")),
            tavko_frame(refcl.pdu("setAtrReq", refcl.tlv(0xA0, refcl.slot(321, 123)))),  # no ATR
            tavko_frame(good + b"\xde\xad"),               # trailing bytes: taken
            tavko_frame(result_pdu("resetStateReq")),
        ]

    def test_bad_frames_on_both_links(self):
        s, b = self.attached()
        for f in self.bad_frames():
            s.send(f)
            b.send(f)
        # The broken ID_GETs are answered with the elements read before the
        # break; nothing else comes before the PONG.
        for c in (s, b):
            c.send(refcl.PING)
            answers = []
            while True:
                stream, _, payload = c.frame()
                if (stream, payload) == (0xFE, b"\x01"):
                    break
                answers.append((stream, payload))
            self.assertEqual(answers, [(0xFE, b"\x05")] * 3)
        self.set_atr(b)
        self.c2b(b, b"\x00\xa4")
        # Neither link gave anything but the answers above.
        self.assertTrue(s.silent(0.3))

    def test_random_garbage_then_close(self):
        rnd = random.Random(11)
        for i in range(20):
            s = self.accept(timeout=3.0)
            n = rnd.randint(1, 2000)
            s.send(bytes(rnd.randrange(256) for _ in range(n)))
            s.close()
        s = self.connect()
        s.ping()

    def test_frame_cut_by_close(self):
        s = self.accept()
        s.send(b"\xff\xff\xee\x07" + b"\x30" * 100)
        s.close()
        s = self.connect()
        s.ping()

    def test_bad_stdin(self):
        s, b = self.attached()
        self.cl.write(bytes(range(256)) + b"\n")
        self.cl.write(b"\x00\xff\n")
        self.cl.write(b"AB" * 150000 + b"\n")  # over-long
        self.c2b(b, b"\x00\xa4")
        self.assertTrue(b.silent(0.3))
        self.assertIn("over-long", self.cl.stderr())

    def test_indefinite_and_long_forms(self):
        s = self.accept()
        s.send(id_get((1, 8)) + ID_ACK)
        s.frame()
        s.pdu()
        bank = self.bank_listener()
        s.send_pdu(refcl.to_indefinite(connect_client_res(OK)))
        s.send_pdu(refcl.to_long_form(config_client_bank_req(BANK_SLOT, "127.0.0.1", bank.port)))
        self.assertEqual(result_of(s.pdu()), OK)
        b = self.accept(bank)
        b.handshake()
        b.send_pdu(refcl.to_long_form(set_atr_req(CSLOT, ATR)))
        self.assertEqual(result_of(b.pdu()), OK)
        self.assertEqual(self.cl.line(), ("SET_ATR: " + dump(ATR)).encode())
        b.send_pdu(refcl.to_indefinite(tpdu_card_to_modem(BANK_SLOT, CSLOT, b"\x61\x10")))
        self.assertEqual(self.cl.line(), b"R-APDU: 61 10 ")


class FaultSwitches(ClientTest):
    """Each switch changes the behaviour as --list-faults says (test_<name>)."""
    shell = True

    def setUp(self):
        name = self._testMethodName[len("test_"):].replace("_", "-")
        self.faults = (name,)
        super().setUp()

    def test_no_reconnect(self):
        s = self.connect()
        s.close()
        self.assertTrue(self.srv.no_connect(3.0))

    def test_request_once_server(self):
        s = self.connect()
        s.close()
        s = self.accept()
        s.identify()
        self.assertTrue(s.silent(2.0), "connect request on the second server link")

    def test_request_once_bank(self):
        s, b = self.attached()
        b.close()
        b = self.accept(self.banks[0])
        b.identify()
        self.assertTrue(b.silent(2.0), "connect request on the second bank link")

    def test_ignore_reject(self):
        s = self.connect(ILLEGAL_CLIENT_ID)
        self.assertTrue(s.silent(2.0), "link closed after the rejection")

    def test_rerequest_after_reject(self):
        s = self.connect(ILLEGAL_CLIENT_ID)
        again = s.pdu()
        self.assertEqual(again["kind"], "connectClientReq")
        self.assertEqual(connect_client_req_fields(again)[1], CSLOT)
        self.assertTrue(s.silent(2.0), "link closed after the rejection")

    def test_linger_after_reject(self):
        # the new link comes up as usual, the rejected one, silent, closes 3 s
        # after the rejection
        s = self.connect(ILLEGAL_CLIENT_ID)
        t0 = time.monotonic()
        s2 = self.accept(timeout=3.0)
        self.assertLess(time.monotonic() - t0, 2.0)
        _, req = s2.handshake()
        self.assertEqual(req["kind"], "connectClientReq")
        s.expect_closed(4.0)
        self.assertGreater(time.monotonic() - t0, 2.5)
        s2.send_pdu(connect_client_res(OK))
        self.assertTrue(s2.silent(1.0), "new link closed after its answer")

    def test_reject_bank_config(self):
        s = self.connect()
        bank = self.bank_listener()
        self.assertEqual(self.config(s, "127.0.0.1", bank.port), ILLEGAL_BANK_ID)
        self.assertTrue(bank.no_connect(2.0))

    def test_bank_config_atr_res(self):
        # each answer a SetAtrRes with the configuration's own result; the
        # configuration is followed as usual
        s = self.connect()
        bank = self.bank_listener()
        for ip, port, want in [("127.0.0.1", 0, ILLEGAL_BANK_ID), ("127.0.0.1", bank.port, OK)]:
            s.send_pdu(config_client_bank_req(BANK_SLOT, ip, port))
            res = s.pdu()
            self.assertEqual((res["kind"], result_of(res)), ("setAtrRes", want))
        b = self.accept(bank)
        _, req = b.handshake()
        self.assertEqual(req["kind"], "connectClientReq")

    def test_no_bank_reconnect(self):
        s = self.connect()
        b = self.attach(s)
        b.close()
        self.assertTrue(self.banks[0].no_connect(3.0))

    def test_ignore_withdraw(self):
        s = self.connect()
        b = self.attach(s)
        self.withdraw(s)
        self.assertTrue(b.silent(2.0), "bank link closed on the withdrawal")

    def test_reregister_on_withdraw(self):
        s = self.connect()
        b = self.attach(s)
        self.withdraw(s)
        self.assertEqual(b.pdu()["kind"], "connectClientReq")
        self.assertTrue(b.silent(2.0), "bank link closed on the withdrawal")

    def test_reconnect_on_withdraw(self):
        # answered, then the same bank again at once; the old link, silent,
        # closes 3 s after
        s = self.connect()
        b = self.attach(s)
        self.withdraw(s)
        t0 = time.monotonic()
        b2 = self.accept(self.banks[0], timeout=2.0)
        self.assertLess(time.monotonic() - t0, 1.0)
        _, req = b2.handshake()
        self.assertEqual(req["kind"], "connectClientReq")
        b.expect_closed(4.0)
        self.assertGreater(time.monotonic() - t0, 2.5)
        self.assertTrue(b2.silent(1.0), "new bank link closed")

    def test_no_reattach(self):
        s = self.connect()
        b = self.attach(s)
        self.withdraw(s)
        b.expect_closed()
        self.assertEqual(self.config(s, "127.0.0.1", self.banks[0].port), OK)
        self.assertTrue(self.banks[0].no_connect(3.0))

    def rapdu_line(self):
        s, b = self.attached()
        self.set_atr(b)  # the SET_ATR line stays right
        self.c2b(b, b"\x00\xb0\x00\x00\x02")
        b.send_pdu(tpdu_card_to_modem(BANK_SLOT, CSLOT, b"\xab\xcd\x90\x00"))
        return self.cl.line()

    def test_uppercase_dump(self):
        self.assertEqual(self.rapdu_line(), b"R-APDU: AB CD 90 00 ")

    def test_no_trailing_blank(self):
        self.assertEqual(self.rapdu_line(), b"R-APDU: ab cd 90 00")

    def test_crlf(self):
        self.assertEqual(self.rapdu_line(), b"R-APDU: ab cd 90 00 \r")

    def test_print_foreign_slot(self):
        s, b = self.attached()
        b.send_pdu(tpdu_card_to_modem(BANK_SLOT, (1023, 123), b"\x90\x00"))
        self.assertEqual(self.cl.line(), b"R-APDU: 90 00 ")
        b.send_pdu(tpdu_card_to_modem((1023, 0), CSLOT, b"\x90\x01"))
        self.assertTrue(self.cl.no_line(1.0))

    def test_print_foreign_bank(self):
        s, b = self.attached()
        b.send_pdu(tpdu_card_to_modem((1023, 0), CSLOT, b"\x90\x00"))
        self.assertEqual(self.cl.line(), b"R-APDU: 90 00 ")
        b.send_pdu(tpdu_card_to_modem(BANK_SLOT, (1023, 123), b"\x90\x01"))
        self.assertTrue(self.cl.no_line(1.0))

    def test_no_flush(self):
        s, b = self.attached()
        b.send_pdu(set_atr_req(CSLOT, ATR))
        self.assertEqual(result_of(b.pdu()), OK)
        self.assertTrue(self.cl.no_line(2.0), "line flushed")

    def test_connect_req_v1(self):
        s = self.accept()
        _, req = s.handshake()
        self.assertEqual((req["kind"], req["version"]), ("connectClientReq", 1))

    def test_connect_as_bank(self):
        # on either link: the client's identity, its id as the bank id, one
        # slot; answered, the link stays quiet
        s = self.accept()
        for c in (s, None):
            if c is None:
                self.assertEqual(self.config(s, "127.0.0.1", self.bank_listener().port), OK)
                c = self.accept(self.banks[0])
            _, req = c.handshake()
            self.assertEqual((req["version"], req["kind"]), (2, "connectBankReq"))
            d = dict(req["body"])
            self.assertEqual(sorted(d), [0x81, 0x82, 0xA0])
            self.assertEqual((refcl.ints(d[0xA0][0][1]), d[0xA0][1][1]), (CLIENT, b"zavik-ref-client"))
            self.assertEqual((refcl.ints(d[0x81]), refcl.ints(d[0x82])), (CSLOT[0], 1))
            c.send_pdu(connect_client_res(OK))
            self.assertTrue(c.silent(1.0), "link closed or something sent after the answer")

    def test_close_on_id_ack(self):
        # closed on each ID_ACK with nothing sent, then retried as after a loss
        for _ in range(2):
            s = self.accept(timeout=3.0)
            s.identify()
            s.expect_closed(2.0)
        s = self.accept(timeout=3.0)
        s.send(id_get((1, 8)))
        self.assertEqual(s.frame()[2][0], 0x05)
        s.ping()  # before the ID_ACK the link works

    def test_set_atr_error(self):
        s, b = self.attached()
        b.send_pdu(set_atr_req(CSLOT, ATR))
        res = b.pdu()
        self.assertEqual((res["kind"], result_of(res)), ("setAtrRes", ILLEGAL_CLIENT_ID))
        self.assertEqual(self.cl.line(), ("SET_ATR: " + dump(ATR)).encode())

    def test_atr_res_v1(self):
        s, b = self.attached()
        b.send_pdu(set_atr_req(CSLOT, ATR))
        res = b.pdu()
        self.assertEqual((res["kind"], res["version"], result_of(res)), ("setAtrRes", 1, OK))
        self.assertEqual(self.cl.line(), ("SET_ATR: " + dump(ATR)).encode())

    def test_drop_rapdu(self):
        s, b = self.attached()
        for k in range(1, 7):
            self.b2c(b, bytes([0x90, k]))
            if k == 5:
                self.assertTrue(self.cl.no_line(1.0), "fifth R-APDU printed")
            else:
                self.assertEqual(self.cl.line(), ("R-APDU: 90 %02x " % k).encode())

    def test_banner_on_stdout(self):
        self.assertIn(b"zavik-ref-client", self.cl.line())

    def test_mangle_apdu(self):
        s, b = self.attached()
        self.cl.write("00A4\n")
        self.assertEqual(tpdu_fields(b.pdu())[3], b"\xff\xa4")

    def relayed(self, apdu):
        """The client's TpduModemToCard for one C-APDU: from, to, data."""
        self.cl.write(apdu.hex().upper() + "\n")
        frm, to, _, data = tpdu_fields(self.attached_bank.pdu())
        return frm, to, data

    def slot_relay(self):
        s, self.attached_bank = self.attached()
        return self.relayed(b"\x00\xa4")

    def test_swap_client_slot(self):
        self.assertEqual(self.slot_relay(), ((123, 321), BANK_SLOT, b"\x00\xa4"))

    def test_swap_bank_slot(self):
        self.assertEqual(self.slot_relay(), (CSLOT, (0, 1), b"\x00\xa4"))

    def test_tpdu_v1(self):
        s, b = self.attached()
        self.cl.write("00A4\n")
        p = b.pdu()
        self.assertEqual((p["kind"], p["version"]), ("tpduModemToCard", 1))
        self.assertEqual(tpdu_fields(p)[3], b"\x00\xa4")

    def test_cut_long_capdu(self):
        s, self.attached_bank = self.attached()
        for n, want in [(255, 255), (256, 255), (270, 255), (1, 1)]:
            apdu = bytes(range(256)) * 2
            self.assertEqual(self.relayed(apdu[:n]), (CSLOT, BANK_SLOT, apdu[:want]))

    def test_stop_after_99(self):
        s, b = self.attached()
        for k in range(99):
            self.c2b(b, bytes([0x80, k]))
        self.cl.write("8063\n")
        self.assertTrue(b.silent(1.0), "100th C-APDU relayed")
        # a new bank link counts afresh
        b.close()
        b = self.accept(self.banks[0])
        b.handshake()
        self.c2b(b, b"\x80\x00")

    def test_mangle_rapdu(self):
        self.assertEqual(self.rapdu_line(), b"R-APDU: ab cd 90 ff ")

    def test_cut_long_rapdu(self):
        s, b = self.attached()
        rapdu = bytes(range(256)) * 2
        for n, want in [(255, 255), (256, 255), (270, 255), (1, 1)]:
            self.b2c(b, rapdu[:n])
            self.assertEqual(self.cl.line(), ("R-APDU: " + dump(rapdu[:want])).encode())

    def test_late_rapdu(self):
        s, b = self.attached()
        self.set_atr(b)  # the SET_ATR line is not held back
        self.b2c(b, b"\x90\x01")
        self.b2c(b, b"\x90\x02")
        t0 = time.monotonic()
        self.assertEqual(self.cl.line(timeout=15.0), b"R-APDU: 90 01 ")
        self.assertGreater(time.monotonic() - t0, 10.9)
        self.assertEqual(self.cl.line(timeout=1.0), b"R-APDU: 90 02 ")

    def test_slow_rapdu(self):
        s, b = self.attached()
        self.set_atr(b)
        t0 = time.monotonic()
        self.b2c(b, b"\x90\x01")
        self.assertEqual(self.cl.line(), b"R-APDU: 90 01 ")
        self.assertGreater(time.monotonic() - t0, 0.6)
        # each line is held back by itself: the second as long again
        self.b2c(b, b"\x90\x02")
        self.assertEqual(self.cl.line(), b"R-APDU: 90 02 ")
        self.assertGreater(time.monotonic() - t0, 1.2)

    def test_late_foreign_slot(self):
        s, b = self.attached()
        t0 = time.monotonic()
        self.b2c(b, b"\x90\x01", to=(1023, 123))
        self.b2c(b, b"\x90\x02", frm=(1023, 0))  # other banks stay unprinted
        self.b2c(b, b"\x90\x03")  # the own slot's answer is not held back
        self.assertEqual(self.cl.line(), b"R-APDU: 90 03 ")
        self.assertEqual(self.cl.line(timeout=12.0), b"R-APDU: 90 01 ")
        self.assertGreater(time.monotonic() - t0, 8.4)
        self.assertTrue(self.cl.no_line(0.5))

    def test_refuse_withdraw(self):
        s = self.connect()
        b = self.attach(s)
        self.assertEqual(self.config(s, "0.0.0.0", 0), ILLEGAL_BANK_ID)
        self.assertTrue(b.silent(2.0), "bank link closed on the withdrawal")

    def atr_line(self):
        s, b = self.attached()
        b.send_pdu(set_atr_req(CSLOT, b"\x3b\x9f\xa5"))
        self.assertEqual(result_of(b.pdu()), OK)
        line = self.cl.line()
        self.c2b(b, b"\x00\xb0")
        self.b2c(b, b"\xab\x90")  # the R-APDU line stays right
        self.assertEqual(self.cl.line(), b"R-APDU: ab 90 ")
        return line

    def test_atr_uppercase_dump(self):
        self.assertEqual(self.atr_line(), b"SET_ATR: 3B 9F A5 ")

    def test_atr_no_trailing_blank(self):
        self.assertEqual(self.atr_line(), b"SET_ATR: 3b 9f a5")

    def test_atr_crlf(self):
        self.assertEqual(self.atr_line(), b"SET_ATR: 3b 9f a5 \r")


class Options(unittest.TestCase):
    def test_bad_options_and_fault_list(self):
        for args in [["--fault=nope"], ["-p", "0"], ["-p", "x"], ["-c", "-1"], ["-n", "9999999999"],
                     ["--bogus"], ["-p"], ["extra"], ["--name="]]:
            with self.subTest(args=args):
                p = subprocess.run([refcl.CLIENT_EXE] + args, capture_output=True, timeout=10,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 2, p.stderr)
        p = subprocess.run([refcl.CLIENT_EXE, "--list-faults"], capture_output=True, timeout=5)
        names = [l.split()[0] for l in p.stdout.decode().splitlines()]
        self.assertEqual(sorted(names), sorted(
            n.replace("_", "-")[5:] for n in dir(FaultSwitches) if n.startswith("test_")))


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--base":
        base = int(sys.argv[2])
        # listeners reuse their address: a port comes round again 33 tests
        # later, long after its client has gone
        PORTS = itertools.cycle(range(base, base + 98, 3))
        del sys.argv[1:3]
    unittest.main()
