#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) that receives our H.264 video, over 127.0.0.1.

usage: aiortc_video_peer.py answer

Reads one offer (a JSON string line) on stdin and prints "ANSWER <json string>". Each video
frame it decodes is printed as "FRAME <width> <height>". After the first decoded frame it
asks for a keyframe with a PLI and prints "PLI". Exits 0 when stdin closes, 1 on timeout.
"""
import asyncio
import json
import re
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

TIMEOUT = 60


def log(*args):
    print("[aiortc video peer]", *args, file=sys.stderr, flush=True)


async def read_line():
    return await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)


async def receive(track, receiver, media_ssrc):
    asked = False
    while True:
        try:
            frame = await track.recv()
        except Exception as error:  # the track ends with the connection
            log("track ended", repr(error))
            return
        print("FRAME %d %d" % (frame.width, frame.height), flush=True)
        if not asked and media_ssrc is not None:
            asked = True
            await receiver._send_rtcp_pli(media_ssrc)
            print("PLI", flush=True)


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    offer = json.loads(await read_line())
    match = re.search(r"^a=ssrc:(\d+) ", offer, re.MULTILINE)
    media_ssrc = int(match.group(1)) if match else None
    tasks = []

    @pc.on("track")
    def on_track(track):
        log("track", track.kind)
        receiver = next(t.receiver for t in pc.getTransceivers() if t.receiver.track is track)
        tasks.append(asyncio.ensure_future(receive(track, receiver, media_ssrc)))

    @pc.on("connectionstatechange")
    def on_state():
        log("connection", pc.connectionState)

    await pc.setRemoteDescription(RTCSessionDescription(offer, "offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    print("ANSWER " + json.dumps(pc.localDescription.sdp), flush=True)
    try:
        await asyncio.wait_for(read_line(), TIMEOUT)
        code = 0
    except asyncio.TimeoutError:
        log("timeout")
        code = 1
    await pc.close()
    return code


sys.exit(asyncio.run(main()))
