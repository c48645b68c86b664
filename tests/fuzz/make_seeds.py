#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/seed-*.

Each seed follows the input layout its target's header comment describes. Stream and module
seeds are cut from the recordings in tests/data; the rest are written here. Inputs that once made
a target fail live beside the seeds as crash-* files and are not touched by this script.
Run from anywhere: python3 tests/fuzz/make_seeds.py
"""
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, 'tests', 'data')
CORPUS = os.path.join(ROOT, 'tests', 'fuzz', 'corpus')


def data(*parts):
    with open(os.path.join(DATA, *parts), 'rb') as f:
        return f.read()


def seed(target, name, content):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'seed-' + name), 'wb') as f:
        f.write(content)


def ubx(cls, msg_id, payload):
    body = bytes([cls, msg_id]) + struct.pack('<H', len(payload)) + payload
    a = b = 0
    for x in body:
        a = (a + x) & 0xFF
        b = (b + a) & 0xFF
    return b'\xb5\x62' + body + bytes([a, b])


def ubx_frames(blob):
    i = 0
    while i + 8 <= len(blob):
        if blob[i] == 0xB5 and blob[i + 1] == 0x62:
            n = blob[i + 4] | blob[i + 5] << 8
            yield blob[i:i + 8 + n]
            i += 8 + n
        else:
            i += 1


def crc16_xmodem(b):
    crc = 0
    for x in b:
        crc ^= x << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def count(n):  # the D9S waiting-count registers 0xFD/0xFE, high byte first
    return struct.pack('>H', n)


RTCM = data('obs', 'rtklib_testglo.rtcm3')
UBX = data('obs', 'rtklib_ubx_20080526.ubx')
SSR = data('ssr', 'pyrtcm_pygpsdata-NTRIP-4076.log')
PMP = next(ubx_frames(data('lband', 'pyspartn_d9s_rxmpmp_data.ubx')))
CHUNKED = data('ntrip', 'pygnssutils_ntrip_encode_chunked.bin')

# Stream framer: plain bytes.
seed('stream_framer', 'rtcm3-obs', RTCM[:2048])
seed('stream_framer', 'ubx-obs', UBX[:2048])
seed('stream_framer', 'rtcm3-ssr', SSR[:2048])
seed('stream_framer', 'mixed', b'\xd3\x00' + UBX[:600] + b'\xb5\x62\xff\xff' + RTCM[:600] + b'\xd3')

# Base64: option byte (bit 0 URL-safe, bits 1-7 groups per line), text.
seed('base64', 'credential', b'\x00dXNlcjpwYXNz')
seed('base64', 'url-safe', b'\x01-_-_AQID')
seed('base64', 'mime-lines', bytes([19 << 1]) + b'TWFu\r\nTWE=\r\nTQ==\r\n')
seed('base64', 'misplaced-pad', b'\x00A=AAQQ==')

# Caster login: option byte (bit 0 NTRIP 2.0 way, bit 1 base, bit 2 "#007" mount point), answer.
seed('caster_login', 'icy-data', b'\x01ICY 200 OK\r\n\r\n' + SSR[:200])
seed('caster_login', 'icy-headers', b'\x00ICY 200 OK\r\nServer: caster\r\nDate: today\r\n\r\n' +
     SSR[200:300])
seed('caster_login', 'icy-chunked', b'\x01ICY 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n' +
     CHUNKED[:600])
seed('caster_login', 'base-icy', b'\x02ICY 200 OK\r\n')
seed('caster_login', 'http-200', b'\x01HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\n'
     b'Content-Type: gnss/data\r\n\r\n' + SSR[:100])
seed('caster_login', 'unauthorized', b'\x01HTTP/1.1 401 Unauthorized\r\n\r\n')
seed('caster_login', 'secret-way', b'\x04NOT OK\r\nX: y\r\n\r\n' + SSR[:64])

# Source table: buffer length (LE16), parts byte, answer.
TABLE = (b'SOURCETABLE 200 OK\r\nServer: NTRIP Caster\r\nContent-Type: text/plain\r\n\r\n'
         b'STR;MOUNT;Town;RTCM 3.2;1004(1),1005(10);2;GPS;NET;DEU;48.00;11.00;0;0;sNTRIP;none;B;N;'
         b'9600;\r\nCAS;caster.example;2101;Caster;Op;0;DEU;48.00;11.00;http://x\r\n'
         b'NET;NET;Op;B;N;http://x;none;x@y;\r\nENDSOURCETABLE\r\n')
seed('source_table', 'whole', struct.pack('<H', 4000) + b'\x00' + TABLE)
seed('source_table', 'in-parts', struct.pack('<H', 4000) + b'\x07' + TABLE)
seed('source_table', 'small-buffer', struct.pack('<H', 62) + b'\x00' + TABLE)
seed('source_table', 'no-end', struct.pack('<H', 4000) + b'\x02' + TABLE[:-17])

# D9S: option byte, then what the module's reads get (GetSatelliteData first takes LE16 out_len).
ACK = ubx(0x05, 0x01, b'\x06\x8a')
NAK = ubx(0x05, 0x00, b'\x06\x8a')


def mon_ver(extensions):
    payload = b'EXT CORE 1.00 (61ce84)'.ljust(30, b'\0') + b'00190000'.ljust(10, b'\0')
    for e in extensions:
        payload += e.ljust(30, b'\0')
    return ubx(0x0A, 0x04, payload)


MON_D9S = mon_ver([b'ROM BASE 0x118B2060', b'FWVER=PMP 1.04', b'PROTVER=24.00', b'MOD=NEO-D9S'])
SEND = count(1) + b'\x00'  # one stale byte drained before each command
seed('d9s_messages', 'pmp-configured', b'\x04' + struct.pack('<H', 1024) + count(len(PMP)) + PMP)
seed('d9s_messages', 'pmp-configure-first', b'\x00' + struct.pack('<H', 600) + SEND +
     count(len(ACK)) + ACK + count(len(PMP)) + PMP)
seed('d9s_messages', 'pmp-small-buffer', b'\x0c' + struct.pack('<H', 16) + count(len(PMP)) + PMP)
seed('d9s_messages', 'identify', b'\x01' + SEND + count(len(ACK)) + ACK + SEND +
     count(len(MON_D9S)) + MON_D9S)
seed('d9s_messages', 'identify-f9p', b'\x01' + SEND + count(len(ACK)) + ACK + SEND +
     count(220 + 8) + next(ubx_frames(data('lband', 'pyubx2_pygpsdata-MON.log'))))
seed('d9s_messages', 'ack', b'\x02' + count(len(ACK)) + ACK)
seed('d9s_messages', 'nak-then-more', b'\x02' + count(12) + NAK + b'\xb5\x62')
seed('d9s_messages', 'close', b'\x03' + SEND + count(len(ACK)) + ACK)

# KWS: option byte, then what the module's reads get.
payload = bytes(range(0x30, 0x30 + 19))
frame = b'\x55' + struct.pack('>H', len(payload)) + payload
frame += struct.pack('>H', crc16_xmodem(frame))
seed('kws_frames', 'data', bytes([3 * 24]) + frame)
seed('kws_frames', 'data-short-read', bytes([3 * 10]) + frame)
seed('kws_frames', 'identify', bytes([3 * 24 + 1]) + b'KWS01' + b'SW1.02.003-015' + b'HW2.01-000-001')
big = b'\x55' + struct.pack('>H', 64) + bytes(range(64))
seed('kws_frames', 'unpack', bytes([2]) + big + struct.pack('>H', crc16_xmodem(big)))

# XMODEM: image size (LE16), then the module's answer bytes.
ACK_X, NAK_X, CAN_X = b'\x06', b'\x15', b'\x18'
seed('xmodem_answers', 'crc-3-blocks', struct.pack('<H', 3000) + b'C' + ACK_X * 4)
seed('xmodem_answers', 'checksum-retry', struct.pack('<H', 1024) + NAK_X + NAK_X + ACK_X * 3)
seed('xmodem_answers', 'cancel', struct.pack('<H', 2048) + b'C' + ACK_X + CAN_X + CAN_X)
seed('xmodem_answers', 'empty-image', struct.pack('<H', 0) + b'xC' + ACK_X + NAK_X + ACK_X)

# Release configuration: MaxLogCnt byte (1 + b % 8), file content.
seed('release_config', 'stored', b'\x03LogIndex=2\nMaxLogCnt=4\n')
seed('release_config', 'other-count', b'\x01LogIndex=1\nMaxLogCnt=4\n')
seed('release_config', 'index-outside', b'\x03LogIndex=9\nMaxLogCnt=4\n')
seed('release_config', 'long-lines', b'\x03LogIndex=99999999999999999999\nMaxLogCnt=4')
seed('release_config', 'empty', b'\x03')

# Suffix file: file content.
seed('suffix_file', 'middle', b'42\n')
seed('suffix_file', 'last', b'99\n')
seed('suffix_file', 'empty', b'')
seed('suffix_file', 'text', b'abc\n')
