"""An independent video peer for the interop test: aiortc's RTP, RTCP and H.264 code over
libsrtp (pylibsrtp).

receive PROFILE THEIR_KEY OUR_KEY: reads "RTP <hex>" / "RTCP <hex>" lines until "END", then
  prints what it understood and one protected feedback compound of its own making.
send PROFILE OUR_KEY: reads "AU <hex>" lines (Annex B) until "END" and prints each as protected
  "RTP <hex>" packets made by aiortc's packetiser.
Keys are master key || salt in hex.
"""
import sys

import pylibsrtp
from aiortc.codecs.h264 import H264Encoder, H264PayloadDescriptor
from aiortc.rtp import (RtcpPacket, RtcpPsfbPacket, RtcpRrPacket, RtcpRtpfbPacket, RtpPacket,
                        pack_remb_fci)

PROFILES = {
    "cm_sha1_80": pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_80,
    "gcm_128": pylibsrtp.Policy.SRTP_PROFILE_AEAD_AES_128_GCM,
    "gcm_256": pylibsrtp.Policy.SRTP_PROFILE_AEAD_AES_256_GCM,
}
RTX_PT = 109
OUR_SSRC = 0x2000


def session(profile, key, ssrc_type):
    policy = pylibsrtp.Policy(key=bytes.fromhex(key), ssrc_type=ssrc_type,
                              srtp_profile=PROFILES[profile])
    return pylibsrtp.Session(policy)


def send(profile, our_key):
    outbound = session(profile, our_key, pylibsrtp.Policy.SSRC_ANY_OUTBOUND)
    out = []
    seq = 4000
    for index, line in enumerate(sys.stdin):
        kind, _, data = line.strip().partition(" ")
        if kind == "END":
            break
        payloads = H264Encoder._packetize(H264Encoder._split_bitstream(bytes.fromhex(data)))
        for i, payload in enumerate(payloads):
            packet = RtpPacket(payload_type=108, marker=int(i == len(payloads) - 1),
                               sequence_number=seq & 0xFFFF, timestamp=index * 3000,
                               ssrc=0x3000, payload=payload)
            seq += 1
            out.append("RTP " + outbound.protect(packet.serialize()).hex())
    out.append("DONE")
    sys.stdout.write("\n".join(out) + "\n")
    sys.stdout.flush()


def receive(profile, their_key, our_key):
    inbound = session(profile, their_key, pylibsrtp.Policy.SSRC_ANY_INBOUND)
    outbound = session(profile, our_key, pylibsrtp.Policy.SSRC_ANY_OUTBOUND)
    out = []
    media = {}  # seq -> packet
    media_ssrc = None
    for line in sys.stdin:
        kind, _, data = line.strip().partition(" ")
        if kind == "END":
            break
        raw = bytes.fromhex(data)
        if kind == "RTCP":
            for p in RtcpPacket.parse(inbound.unprotect_rtcp(raw)):
                out.append("RTCPIN " + type(p).__name__)
            continue
        packet = RtpPacket.parse(inbound.unprotect(raw))
        if packet.payload_type == RTX_PT:
            out.append("RTX %d" % int.from_bytes(packet.payload[:2], "big"))
            continue
        media_ssrc = packet.ssrc
        media[packet.sequence_number] = packet
    # Reassemble in sequence order; a marker bit ends each access unit.
    frame = b""
    for seq in sorted(media):
        packet = media[seq]
        _, data = H264PayloadDescriptor.parse(packet.payload)
        frame += data
        if packet.marker:
            out.append("AU %d %s" % (packet.timestamp, frame.hex()))
            frame = b""
    first = min(media)
    feedback = [
        RtcpRrPacket(ssrc=OUR_SSRC),
        RtcpRtpfbPacket(fmt=1, ssrc=OUR_SSRC, media_ssrc=media_ssrc, lost=[first, first + 2]),
        RtcpPsfbPacket(fmt=1, ssrc=OUR_SSRC, media_ssrc=media_ssrc),
        RtcpPsfbPacket(fmt=15, ssrc=OUR_SSRC, media_ssrc=0,
                       fci=pack_remb_fci(1_500_000, [media_ssrc])),
    ]
    out.append("FEEDBACK " + outbound.protect_rtcp(b"".join(bytes(p) for p in feedback)).hex())
    out.append("DONE")
    sys.stdout.write("\n".join(out) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1] == "send":
        send(*sys.argv[2:4])
    else:
        receive(*sys.argv[2:5])
