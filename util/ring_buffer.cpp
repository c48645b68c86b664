// Mirrored-index ring buffer: slot = index & (size - 1), indices advance modulo 2 * size, so
// empty is end == start and full is end == start ^ size.
#include "util/ppp_util.h"

namespace {
// A record without storage or capacity is left alone rather than written through.
bool usable(const CircularBuffer *cb) {
    return cb != nullptr && cb->data != nullptr && cb->size != 0;
}
}  // namespace

extern "C" {

void cbInit(CircularBuffer *cb, uint8_t *data, uint32_t size) {
    if (cb == nullptr) return;
    cb->size = size;
    cb->start = 0;
    cb->end = 0;
    cb->data = data;
}

void cbPrint(CircularBuffer *) {}

int cbIsFull(CircularBuffer *cb) {
    if (cb == nullptr) return 0;
    return cb->end == (cb->start ^ cb->size) ? 1 : 0;
}

int cbIsEmpty(CircularBuffer *cb) {
    if (cb == nullptr) return 1;
    return cb->end == cb->start ? 1 : 0;
}

uint32_t cbIncr(CircularBuffer *cb, uint32_t p) {
    if (cb == nullptr) return 0;
    return (p + 1) & (2 * cb->size - 1);
}

void cbWrite(CircularBuffer *cb, const uint8_t *byte) {
    if (!usable(cb) || byte == nullptr) return;
    cb->data[cb->end & (cb->size - 1)] = *byte;
    if (cbIsFull(cb)) cb->start = cbIncr(cb, cb->start);  // the oldest byte shared that slot
    cb->end = cbIncr(cb, cb->end);
}

void cbWriteStream(CircularBuffer *cb, const uint8_t *bytes, int32_t count) {
    if (!usable(cb) || bytes == nullptr) return;
    for (int32_t i = 0; i < count; ++i) cbWrite(cb, &bytes[i]);
}

void cbRead(CircularBuffer *cb, uint8_t *byte) {
    if (!usable(cb) || byte == nullptr) return;
    *byte = cb->data[cb->start & (cb->size - 1)];
    cb->start = cbIncr(cb, cb->start);
}

void cbReadAll(CircularBuffer *cb, uint8_t *out) {
    if (!usable(cb) || out == nullptr) return;
    while (!cbIsEmpty(cb)) cbRead(cb, out++);
}

uint32_t cbReadLimit(CircularBuffer *cb, uint8_t *out, uint32_t limit) {
    if (!usable(cb) || out == nullptr) return 0;
    uint32_t n = 0;
    while (!cbIsEmpty(cb) && (limit == 0 || n < limit)) cbRead(cb, &out[n++]);
    return n;
}

}  // extern "C"
