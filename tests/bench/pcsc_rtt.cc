// Round trip of one APDU through PC/SC: waits for a card in a reader (the
// first one with "--reader" in its name, by default any), connects shared
// with T=0 or T=1, sends a fixed APDU --warmup times unmeasured, then --count
// times, each SCardTransmit timed with the monotonic clock, and prints
// median, 95th percentile, minimum and maximum.
//
//   pcsc_rtt [--count N] [--warmup N] [--reader SUBSTR] [--wait SEC]
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

namespace {

// The measuring loop accepts only answers that end in 90 00, so a card that answers this command
// in another way ends the run at the first exchange.
const BYTE kApdu[] = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

// Microseconds as a double, from a clock that wall-time changes do not move. Only differences
// between two calls mean anything: 2 s and 500000 ns give 2000500.
double now_us()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

bool check(LONG rv, const char *what)
{
  if (rv == SCARD_S_SUCCESS) return true;
  fprintf(stderr, "pcsc_rtt: %s: %s (0x%lx)\n", what, pcsc_stringify_error(rv),
          (unsigned long)rv);
  return false;
}

// Names in a multi-string reader list that contain sub.
std::vector<std::string> readers_matching(SCARDCONTEXT ctx, const std::string &sub)
{
  std::vector<std::string> out;
  DWORD len = 0;
  // The first call, without a buffer, only asks for the length; the second fills a buffer of that
  // size. If either fails, the list is empty and wait_card tries again.
  if (SCardListReaders(ctx, NULL, NULL, &len) != SCARD_S_SUCCESS) return out;
  std::vector<char> buf(len);
  if (SCardListReaders(ctx, NULL, buf.data(), &len) != SCARD_S_SUCCESS) return out;
  // Names lie back to back, each ending in a zero byte, and an empty name ends the list. An empty
  // sub matches every name.
  for (const char *p = buf.data(); *p; p += strlen(p) + 1)
    if (strstr(p, sub.c_str())) out.push_back(p);
  return out;
}

// Waits up to wait_s seconds for a card in one of the matching readers.
bool wait_card(SCARDCONTEXT ctx, const std::string &sub, double wait_s, std::string &reader)
{
  double end = now_us() + wait_s * 1e6;
  while (now_us() < end) {
    // Listing again each round picks up readers plugged in meanwhile. The names must outlive st,
    // whose entries point into them.
    std::vector<std::string> names = readers_matching(ctx, sub);
    std::vector<SCARD_READERSTATE> st(names.size());
    for (size_t i = 0; i < names.size(); i++) {
      memset(&st[i], 0, sizeof(st[i]));
      st[i].szReader = names[i].c_str();
      // Claiming no known state makes SCardGetStatusChange report the current one at once, so a
      // card inserted beforehand is found too.
      st[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    if (!st.empty() &&
        SCardGetStatusChange(ctx, 200, st.data(), st.size()) == SCARD_S_SUCCESS) {
      for (size_t i = 0; i < st.size(); i++) {
        if ((st[i].dwEventState & SCARD_STATE_PRESENT) &&
            !(st[i].dwEventState & SCARD_STATE_MUTE)) {
          reader = names[i];
          return true;
        }
      }
    }
    // Without this pause the loop would spin when no reader matches or the status call returns at
    // once.
    struct timespec d = {0, 100 * 1000 * 1000};
    nanosleep(&d, NULL);
  }
  return false;
}

double percentile(const std::vector<double> &sorted, double p)
{
  // nearest rank
  size_t rank = (size_t)(p / 100.0 * sorted.size() + 0.999999);
  if (rank < 1) rank = 1;
  if (rank > sorted.size()) rank = sorted.size();
  return sorted[rank - 1];
}

}  // namespace

int main(int argc, char **argv)
{
  long count = 1000, warmup = 50;
  double wait_s = 20;
  std::string sub;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    // An option given last, without its value, falls through to the usage message.
    if (i + 1 < argc && !strcmp(a, "--count")) count = atol(argv[++i]);
    else if (i + 1 < argc && !strcmp(a, "--warmup")) warmup = atol(argv[++i]);
    else if (i + 1 < argc && !strcmp(a, "--reader")) sub = argv[++i];
    else if (i + 1 < argc && !strcmp(a, "--wait")) wait_s = atof(argv[++i]);
    else {
      fprintf(stderr, "usage: pcsc_rtt [--count N] [--warmup N] [--reader SUBSTR] [--wait SEC]\n");
      return 2;
    }
  }
  if (count < 1 || warmup < 0) {
    fprintf(stderr, "pcsc_rtt: --count must be positive, --warmup not negative\n");
    return 2;
  }

  SCARDCONTEXT ctx;
  if (!check(SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &ctx), "SCardEstablishContext"))
    return 1;
  std::string reader;
  if (!wait_card(ctx, sub, wait_s, reader)) {
    fprintf(stderr, "pcsc_rtt: no card in a reader matching \"%s\" after %g s\n", sub.c_str(), wait_s);
    SCardReleaseContext(ctx);
    return 1;
  }
  SCARDHANDLE card;
  DWORD proto;
  if (!check(SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED,
                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &proto), "SCardConnect")) {
    SCardReleaseContext(ctx);
    return 1;
  }
  // The protocol header must match what SCardConnect negotiated.
  const SCARD_IO_REQUEST *pci = proto == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;

  std::vector<double> rtt;
  rtt.reserve(count);
  int rc = 0;
  for (long i = 0; i < warmup + count; i++) {
    BYTE resp[258];
    // Reset on each pass, because SCardTransmit overwrites it with the length received.
    DWORD rlen = sizeof(resp);
    double t0 = now_us();
    LONG rv = SCardTransmit(card, pci, kApdu, sizeof(kApdu), NULL, resp, &rlen);
    double t1 = now_us();
    // Leaving by break rather than return still reaches the disconnect and release below.
    if (!check(rv, "SCardTransmit")) { rc = 1; break; }
    // The length test comes first, since rlen - 2 would wrap around for a shorter answer.
    if (rlen < 2 || resp[rlen - 2] != 0x90 || resp[rlen - 1] != 0x00) {
      fprintf(stderr, "pcsc_rtt: APDU %ld: unexpected answer of %lu bytes\n", i, (unsigned long)rlen);
      rc = 1;
      break;
    }
    // With the defaults, passes 0 to 49 are dropped and 50 to 1049 are kept.
    if (i >= warmup) rtt.push_back(t1 - t0);
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  if (rc) return rc;

  std::sort(rtt.begin(), rtt.end());
  printf("reader \"%s\", T=%d, %zu APDUs after %ld warm-up: median %.3f ms, p95 %.3f ms, "
         "min %.3f ms, max %.3f ms\n",
         reader.c_str(), proto == SCARD_PROTOCOL_T1 ? 1 : 0, rtt.size(), warmup,
         percentile(rtt, 50) / 1e3, percentile(rtt, 95) / 1e3, rtt.front() / 1e3,
         rtt.back() / 1e3);
  return 0;
}
