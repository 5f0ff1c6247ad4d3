// A stand-in for libavcodec that exports every entry point the binding asks
// for but avcodec_send_packet. The symbols are bare returns: the test only
// binds them, it never calls one.
#define avcodec_send_packet avcodec_send_packet_left_out
#include "AVCodecStubs.h"

#define FAKE_SYMBOL_TEXT(name) \
  asm(".globl " #name "\n.type " #name ", @function\n" #name ":\n\tret\n");
#define FAKE_SYMBOL(name) FAKE_SYMBOL_TEXT(name)

QUILLON_AVCODEC_ENTRY_POINTS(FAKE_SYMBOL)
