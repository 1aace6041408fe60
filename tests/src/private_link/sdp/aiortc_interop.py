"""Interoperability of the SDP profile with aiortc, an independent WebRTC implementation.

Usage: /usr/bin/python3 aiortc_interop.py PATH_TO_pl_sdp_tool

aiortc plays the WebRTC stack on both ends. Its descriptions go through the profile as the
session actor sends them (normalise, then validate on the receiving side, mid rewriting for
the answer), and the peers must then open a data channel and exchange a message over
127.0.0.1. Host candidates are limited to 127.0.0.1 and no STUN or TURN server is set, so no
packet leaves the loopback interface.
"""
import asyncio
import json
import subprocess
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
from aiortc.rtcrtpreceiver import RTCRtpReceiver

TOOL = sys.argv[1]
TIMEOUT = 20


def tool(*args, sdp):
    done = subprocess.run([TOOL, *args], input=sdp.encode("ascii"), capture_output=True,
                          timeout=30)
    if done.returncode not in (0, 1):
        raise AssertionError(f"tool {args} failed: {done.stderr.decode()}")
    return json.loads(done.stdout)


def expect(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what)


def peer():
    return RTCPeerConnection(RTCConfiguration(iceServers=[]))


def normalise(sdp, kind, video):
    out = tool("normalize", kind, "1" if video else "0", sdp=sdp)
    expect("sdp" in out, f"normalised {kind} (video={video}) {out.get('error', '')}")
    checked = tool("validate", kind, "1" if video else "0", sdp=out["sdp"])
    expect("fingerprint" in checked, f"normalised {kind} passes the remote validator")
    return out["sdp"], out["mids"]


async def exchange_message(offerer_channel, answerer):
    received = asyncio.get_running_loop().create_future()

    @answerer.on("datachannel")
    def on_channel(channel):
        @channel.on("message")
        def on_message(message):
            if not received.done():
                received.set_result((channel.label, message))

    opened = asyncio.Event()
    offerer_channel.on("open", opened.set)
    if offerer_channel.readyState == "open":
        opened.set()
    await asyncio.wait_for(opened.wait(), TIMEOUT)
    offerer_channel.send("ping")
    label, message = await asyncio.wait_for(received, TIMEOUT)
    expect(label == "quillmere-v1" and message == "ping", "data channel carries a message")


async def data_session(normalise_answer):
    """A offers, B answers; the answer is normalised by B's side or sent as aiortc wrote it."""
    a, b = peer(), peer()
    try:
        channel = a.createDataChannel("quillmere-v1")
        await a.setLocalDescription(await a.createOffer())
        offer, pairs = normalise(a.localDescription.sdp, "offer", False)
        await b.setRemoteDescription(RTCSessionDescription(offer, "offer"))
        expect(True, "aiortc accepts the normalised offer")
        await b.setLocalDescription(await b.createAnswer())
        answer = b.localDescription.sdp
        if normalise_answer:
            answer, _ = normalise(answer, "answer", False)
        checked = tool("validate", "answer", "0", sdp=answer)
        expect("fingerprint" in checked, f"aiortc's answer passes the validator: {checked}")
        answer = tool("rewrite-mids", json.dumps(pairs), sdp=answer)["sdp"]
        await a.setRemoteDescription(RTCSessionDescription(answer, "answer"))
        expect(True, "aiortc accepts the answer with its own mids restored")
        await exchange_message(channel, b)
    finally:
        await a.close()
        await b.close()


async def video_session():
    """A (viewer) offers to receive H.264; B (host) answers with a video track."""
    a, b = peer(), peer()
    try:
        a.createDataChannel("quillmere-v1")
        codecs = [c for c in RTCRtpReceiver.getCapabilities("video").codecs
                  if c.mimeType in ("video/H264", "video/rtx")]
        a.addTransceiver("video", direction="recvonly").setCodecPreferences(codecs)
        await a.setLocalDescription(await a.createOffer())
        offer, pairs = normalise(a.localDescription.sdp, "offer", True)
        expect(len(pairs) == 2, "offer mids map both sections")
        b.addTrack(VideoStreamTrack())
        await b.setRemoteDescription(RTCSessionDescription(offer, "offer"))
        expect(True, "aiortc accepts the normalised video offer")
        await b.setLocalDescription(await b.createAnswer())
        raw = b.localDescription.sdp
        expect("a=sendonly" in raw and "H264/90000" in raw, "aiortc answers sendonly H.264")
        refused = tool("validate", "answer", "1", sdp=raw)
        expect(refused.get("error") == "invalid_non_trickle_sdp",
               "aiortc's raw video answer is refused (a=rtcp line, repeated candidates)")
        answer, _ = normalise(raw, "answer", True)
        expect("m=video" in answer and "a=sendonly" in answer, "normalised answer keeps video")
    finally:
        await a.close()
        await b.close()


async def main():
    await data_session(normalise_answer=True)
    await data_session(normalise_answer=False)
    await video_session()


asyncio.run(main())
