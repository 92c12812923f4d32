# .qorvane/loop.py: sees every shell command that the model is about to run in this project.
# After editing it, review and approve it with /trust allow.
#
# Return a text to use it as the command's output instead of running the command, or None to let
# the command run. As shipped it answers three forms:
#   parent(<shell command>)     runs the command in the top-level process
#   learn(<text, path or URL>)  adds the source to the conversation as knowledge
#   forget(<N>)                 keeps only the knowledge and the last N messages

import json
import os
import re
import subprocess
import sys

TEXT_TYPES = """
    .txt .md .py .js .ts .jsx .tsx .json .xml .html .css .scss .less .yaml .yml .toml .cfg .ini .conf .sh .bash
    .zsh .fish .log .csv .tsv .sql .r .rb .go .rs .java .c .cpp .h .hpp .php .swift .kt .scala .clj .env
    .gitignore .dockerignore .editorconfig
""".split()
IMAGE_TYPES = ".png .jpg .jpeg .gif .bmp .tiff .webp".split()
VIDEO_TYPES = ".mp4 .mkv .avi .mov .webm .flv".split()


class CannotLearn(Exception):
    """Its message is the command's output."""


def handle_loop_command(command, ctx):
    form = re.fullmatch(r"(parent|learn|forget)\((.+)\)\s*", command, re.DOTALL)
    if not form:
        return None
    verb, argument = form[1], form[2].strip()
    if verb == "parent":
        return parent(argument, ctx.get("depth", 0))
    if verb == "learn":
        return learn(argument, ctx["chat_history"])
    return forget(int(argument), ctx["chat_history"]) if argument.isdecimal() else None


def capture(command, timeout, **options):
    return subprocess.run(
        command, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace", timeout=timeout, **options
    )


def parent(command, depth):
    if depth > 0:
        return f"Parent command not run: only the top-level agent can use parent(). Run it directly: {command}"
    if command == "cd" or command.startswith("cd "):
        try:
            os.chdir(os.path.expanduser(command[2:].strip() or "~"))
        except OSError as error:
            return f"cd error: {error}"
        return f"cd -> {os.getcwd()}"
    if command == "clear":
        sys.stdout.write("\x1b[2J\x1b[H")
        return ""
    try:
        done = capture(command, 30, shell=True)
    except subprocess.TimeoutExpired:
        return f"Parent command timed out: {command}"
    except (OSError, ValueError) as error:
        return f"Parent command error: {error}"
    output = (done.stdout + done.stderr).strip()
    if done.returncode != 0:
        return f"Parent command failed with exit status {done.returncode}: {command}\n{output}".strip()
    return output


def learn(argument, history):
    try:
        source, text = read_source(argument)
    except CannotLearn as refusal:
        return str(refusal)
    text = text[:50000]
    history.append({"role": "knowledge", "content": f"(Source: {source})\n{text[:5000]}"})
    preview = text[:300].replace("\n", " ")
    return f"Learned ({len(text)} chars) from: {source}\nPreview: {preview}..."


def read_source(argument):
    if argument.startswith(("http://", "https://")):
        return argument, output_of(["curl", "-sL", "--max-time", "30", argument], 35, "learn() failed to fetch URL")
    if not os.path.isfile(argument):
        return "user-provided knowledge", argument
    path = os.path.abspath(argument)  # so that no program takes the name for an option
    extension = os.path.splitext(path)[1].lower()
    if extension == ".pdf":
        return path, read_pdf(path)
    if extension in IMAGE_TYPES:
        return path, read_image(path)
    if extension in VIDEO_TYPES:
        return path, describe_video(path)
    return path, read_text(path, extension)


def output_of(command, timeout, failure, missing=None):
    try:
        return capture(command, timeout, check=True).stdout
    except FileNotFoundError as error:
        raise CannotLearn(missing or f"{failure}: {error}") from None
    except (OSError, subprocess.SubprocessError) as error:
        raise CannotLearn(f"{failure}: {error}") from None


def read_text(path, extension):
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read(50000)
    except OSError as error:
        if extension in TEXT_TYPES:
            raise CannotLearn(f"learn() failed to read file: {error}") from None
        raise CannotLearn(f"learn() cannot handle '{extension}' files. Try .txt, .md, .pdf, .png, .mp4, etc.") from None


def read_pdf(path):
    missing = "learn() needs 'pdftotext' (poppler-utils). Install: apt install poppler-utils"
    text = output_of(["pdftotext", path, "-", "-l", "50"], 30, "learn() failed on PDF", missing)
    if not text.strip():
        raise CannotLearn("learn() could not extract text from PDF (empty or image-based, try OCR)")
    return text


def read_image(path):
    missing = "learn() needs 'tesseract' for images. Install: apt install tesseract-ocr"
    text = output_of(["tesseract", path, "stdout"], 30, "learn() failed on image", missing).strip()
    if not text:
        raise CannotLearn("learn() OCR found no text in image")
    return text


def describe_video(path):
    missing = "learn() needs 'ffprobe' (ffmpeg). Install: apt install ffmpeg"
    probe = ["ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path]
    try:
        facts = json.loads(output_of(probe, 15, "learn() failed on video", missing))
    except ValueError as error:
        raise CannotLearn(f"learn() failed on video: {error}") from None

    lines = [f"Video: {os.path.basename(path)}"]
    if tags := facts.get("format", {}).get("tags"):
        lines += ["Metadata:", *(f"  {key}: {value}" for key, value in tags.items())]
    subtitles = [
        f"  Subtitle: {stream.get('codec_name', '?')} lang={stream.get('tags', {}).get('language', 'unknown')}"
        for stream in facts.get("streams", [])
        if stream.get("codec_type") == "subtitle"
    ]
    if subtitles:
        lines += ["Subtitle tracks:", *subtitles, "(Extract with: ffmpeg -i <video> -map 0:s:<N> subs.srt)"]
    else:
        lines += [
            "No embedded subtitles found. To learn from audio:",
            "  ffmpeg -i <video> -vn -acodec pcm_s16le audio.wav",
            "  whisper audio.wav --model small",
        ]
    return "\n".join(lines)


def forget(keep, history):
    before = len(history)
    if before == 0:
        return f"Nothing to forget (history has {before} messages)"
    knowledge = [message for message in history if message.get("role") == "knowledge"]
    recent = [message for message in history if message.get("role") != "knowledge"][-keep:] if keep else []
    history[:] = knowledge + recent
    return (
        f"Forgot {before - len(history)} messages "
        f"({len(knowledge)} knowledge kept, {len(recent)} recent kept, {len(history)} total)"
    )
