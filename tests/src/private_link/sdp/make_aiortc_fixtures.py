"""Regenerates the aiortc-written SDP fixtures under tests/data/sdp.

Run with Debian's interpreter: /usr/bin/python3 make_aiortc_fixtures.py DATA_DIR
Every candidate is on 127.0.0.1 and no STUN or TURN server is configured, so nothing leaves
the loopback interface. The outputs are frozen fixtures: regenerate only on purpose.

browser_offer_data.sdp and browser_offer_video.sdp are written by hand in the layout a
browser-grade stack uses for a non-trickle offer (host, TCP, srflx and relay candidates with
generation and network extensions; H.264 with RTX only and no "a=rtcp:" line, so that the
video offer stays inside the profile); aiortc answers them here.
"""
import asyncio
import sys
from pathlib import Path

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
from aiortc.rtcrtpreceiver import RTCRtpReceiver

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def h264_only(kind="video"):
    codecs = RTCRtpReceiver.getCapabilities(kind).codecs
    return [c for c in codecs if c.mimeType in ("video/H264", "video/rtx")]


def peer():
    return RTCPeerConnection(RTCConfiguration(iceServers=[]))


async def offer(video):
    pc = peer()
    pc.createDataChannel("quillmere-v1")
    if video:
        pc.addTransceiver("video", direction="recvonly").setCodecPreferences(h264_only())
    await pc.setLocalDescription(await pc.createOffer())
    text = pc.localDescription.sdp
    await pc.close()
    return text


async def answer(remote_offer, video):
    pc = peer()
    if video:
        pc.addTrack(VideoStreamTrack())
    await pc.setRemoteDescription(RTCSessionDescription(remote_offer, "offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    text = pc.localDescription.sdp
    await pc.close()
    return text


async def main(data):
    write = lambda name, text: (data / name).write_bytes(text.encode("ascii"))
    write("aiortc_offer_data.sdp", await offer(False))
    write("aiortc_offer_video.sdp", await offer(True))
    browser_data = (data / "browser_offer_data.sdp").read_text()
    browser_video = (data / "browser_offer_video.sdp").read_text()
    write("aiortc_answer_data.sdp", await answer(browser_data, False))
    write("aiortc_answer_video.sdp", await answer(browser_video, True))


asyncio.run(main(Path(sys.argv[1])))
