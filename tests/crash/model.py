"""What a power cut leaves of a folder tree, from the recorder's record of
the calls that changed it.

The model, harsher than ext4 in its default mode (data=ordered, delayed
allocation), XFS and NTFS alike:

- The tree as it was before the operation is on disk.
- A file's bytes and permission bits reach the disk only when the file is
  flushed (fsync, fdatasync) or its file system is (syncfs, sync). Until
  then a power cut loses every write since the last flush: a new file is
  empty. ext4 and XFS with delayed allocation do lose such bytes while
  keeping the names.
- A name's change (a create, mkdir, symlink, link, unlink, rmdir or rename)
  reaches the disk when the folder that holds it is flushed, or its file
  system. A rename is one change to both its folders, as every journal
  records it; flushing a file does not make its own name durable (ext4
  happens to, POSIX and NTFS don't promise it).
- In the flushed model a power cut keeps exactly what was made durable.
  In the harsh model every change of a name not yet durable is kept or
  dropped independently of the others, and of the order they were made
  in (which no journal does), and a file whose bytes are not durable may
  also come back at its new size full of zeros (XFS's known behaviour).
  A file written over in place and never cut short since its last flush
  keeps its durable bytes there: only what lies past them may read as
  zeros, since overwriting allocated blocks changes no size or extent.

Each crash state is one tree; states are told apart by their content, so
that the same tree is checked once.
"""

import hashlib
import itertools
import os
import stat

O_CREAT = 0o100
O_TRUNC = 0o1000
FALLOC_FL_PUNCH_HOLE = 0x02


class ModelError(Exception):
    """The record doesn't fit the tree: the recorder missed a call."""


class Node:
    __slots__ = ("kind", "data", "mode", "target", "cut")

    def __init__(self, kind, mode=0, data=b"", target=None):
        self.kind = kind  # "file", "folder" or "link"
        self.mode = mode
        self.data = bytearray(data)
        self.target = target
        self.cut = False  # truncated below its durable bytes since its last flush


def read_record(path):
    """The recorder's calls in order: (name, fields, written bytes)."""
    with open(path, "rb") as f:
        raw = f.read()
    at = 0
    while at < len(raw):
        end = raw.index(b"\n", at)
        fields = [os.fsdecode(x) for x in raw[at:end].split(b"\t")]
        at = end + 1
        data = b""
        if fields[0] == "write":
            size = int(fields[3])
            data = raw[at:at + size]
            at += size
        yield fields[0], fields[1:], data


class Recording:
    """The tree below root as the recorded calls change it, and what of it
    a power cut would leave at each moment."""

    def __init__(self, root):
        self.root = root
        self.nodes = {}
        self.by_inode = {}
        self.entries = {}  # folder node -> {name: node}, as the calls left them
        self.top = self._snapshot()
        self.initial_entries = {d: dict(e) for d, e in self.entries.items()}
        # node -> (bytes, mode) on disk
        self.durable = {n: (bytes(x.data), x.mode) for n, x in self.nodes.items()}
        self.changes = []  # name changes, in order: (kind, args, folders)
        self.made_durable = []  # per change
        self.pending = []  # indices of changes not durable yet
        self.calls = 0

    def _new(self, node, inode):
        n = len(self.nodes)
        self.nodes[n] = node
        if node.kind == "folder":
            self.entries[n] = {}
        if inode:
            self.by_inode[inode] = n
        return n

    def _snapshot(self):
        def add(path):
            st = os.lstat(path)
            if st.st_ino in self.by_inode:
                return self.by_inode[st.st_ino]
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISDIR(st.st_mode):
                n = self._new(Node("folder", mode), st.st_ino)
                for name in os.listdir(path):
                    self.entries[n][name] = add(os.path.join(path, name))
                return n
            if stat.S_ISLNK(st.st_mode):
                return self._new(Node("link", target=os.readlink(path)), st.st_ino)
            with open(path, "rb") as f:
                return self._new(Node("file", mode, f.read()), st.st_ino)
        return add(self.root)

    # --- the calls, as they change the tree -------------------------------

    def _lookup(self, path):
        """(folder node, name, node or None) of an absolute path below root."""
        rel = os.path.relpath(path, self.root)
        if rel.startswith(".."):
            raise ModelError(f"{path} is outside {self.root}")
        parts = rel.split("/")
        folder = self.top
        for part in parts[:-1]:
            child = self.entries.get(folder, {}).get(part)
            if child is None or self.nodes[child].kind != "folder":
                raise ModelError(f"{path}: no folder {part}")
            folder = child
        return folder, parts[-1], self.entries[folder].get(parts[-1])

    def _node(self, inode):
        n = self.by_inode.get(int(inode))
        if n is None:
            raise ModelError(f"inode {inode} was never seen")
        return n

    def _change(self, kind, args, folders):
        self.changes.append((kind, args, folders))
        self.made_durable.append(False)
        self.pending.append(len(self.changes) - 1)

    def _link(self, path, n):
        folder, name, _ = self._lookup(path)
        self.entries[folder][name] = n
        self._change("link", (folder, name, n), {folder})

    def apply(self, call, fields, data):
        """Applies one recorded call; true when it made something durable
        that was not."""
        self.calls += 1
        if call == "open":
            path, flags, inode, mode = fields[0], int(fields[1]), int(fields[2]), int(fields[3], 8)
            folder, name, n = self._lookup(path)
            if n is None:
                if not flags & O_CREAT:
                    raise ModelError(f"{path} opened but not there")
                n = self._new(Node("file", mode), inode)
                self.durable[n] = (b"", mode)
                self._link(path, n)
                return False
            if self.nodes[n].kind != "file":
                raise ModelError(f"{path} opened for writing is no file")
            self.by_inode[inode] = n
            if flags & O_TRUNC:
                del self.nodes[n].data[:]
                self.nodes[n].cut = True
            return False
        if call == "write":
            node = self.nodes[self._node(fields[0])]
            offset = int(fields[1])
            if len(node.data) < offset:
                node.data.extend(bytes(offset - len(node.data)))
            node.data[offset:offset + len(data)] = data
            return False
        if call == "truncate":
            node = self.nodes[self._node(fields[0])]
            size = int(fields[1])
            if size < len(node.data):
                node.cut = True
            del node.data[size:]
            node.data.extend(bytes(size - len(node.data)))
            return False
        if call == "fallocate":
            node = self.nodes[self._node(fields[0])]
            how, offset, length = int(fields[1]), int(fields[2]), int(fields[3])
            if not how & FALLOC_FL_PUNCH_HOLE:
                raise ModelError(f"fallocate mode {how} is not modelled")
            end = min(offset + length, len(node.data))
            if offset < end:
                node.data[offset:end] = bytes(end - offset)
            return False
        if call in ("mkdir", "symlink"):
            path = fields[0]
            if call == "mkdir":
                node = Node("folder", int(fields[2], 8))
                inode = int(fields[1])
            else:
                node = Node("link", target=fields[1])
                inode = int(fields[2])
            self._link(path, self._new(node, inode))
            return False
        if call == "link":
            _, _, n = self._lookup(fields[0])
            if n is None:
                raise ModelError(f"link of missing {fields[0]}")
            self._link(fields[1], n)
            return False
        if call == "unlink":
            folder, name, n = self._lookup(fields[0])
            if n is None:
                raise ModelError(f"unlink of missing {fields[0]}")
            del self.entries[folder][name]
            self._change("unlink", (folder, name), {folder})
            return False
        if call == "rename":
            src, sname, n = self._lookup(fields[0])
            dst, dname, _ = self._lookup(fields[1])
            if n is None:
                raise ModelError(f"rename of missing {fields[0]}")
            if (src, sname) == (dst, dname):
                return False
            del self.entries[src][sname]
            self.entries[dst][dname] = n
            self._change("rename", (src, sname, dst, dname, n), {src, dst})
            return False
        if call in ("chmod", "fchmod"):
            if call == "chmod":
                _, _, n = self._lookup(fields[0])
            else:
                n = self._node(fields[0])
            self.nodes[n].mode = int(fields[1], 8)
            return False
        if call == "fsync":
            n = self.by_inode.get(int(fields[0]))
            return n is not None and self._flush([n])
        if call == "syncfs":
            return self._flush(list(self.nodes))
        raise ModelError(f"unmodelled call {call} {fields}")

    def _flush(self, nodes):
        changed = False
        for n in nodes:
            node = self.nodes[n]
            if node.kind == "file":
                now = (bytes(node.data), node.mode)
                node.cut = False
                if self.durable.get(n) != now:
                    self.durable[n] = now
                    changed = True
            elif node.kind == "folder":
                for i in [i for i in self.pending if n in self.changes[i][2]]:
                    self.made_durable[i] = True
                    self.pending.remove(i)
                    changed = True
        return changed

    # --- crash states -----------------------------------------------------

    def crash_state(self, kept=(), zeroed=False):
        """The tree a power cut leaves now, keeping the pending name changes
        kept besides the durable ones; zeroed: files whose bytes are not
        durable come back at their size, full of zeros. A tree is
        {relative path: ("folder", mode) | ("link", target) |
        ("file", mode, bytes, node)}."""
        entries = {d: dict(e) for d, e in self.initial_entries.items()}
        keep = set(kept)
        for i, (kind, args, _) in enumerate(self.changes):
            if not (self.made_durable[i] or i in keep):
                continue
            if kind == "link":
                folder, name, n = args
                entries.setdefault(folder, {})[name] = n
            elif kind == "unlink":
                folder, name = args
                entries.get(folder, {}).pop(name, None)
            else:
                src, sname, dst, dname, n = args
                if entries.get(src, {}).get(sname) == n:
                    del entries[src][sname]
                entries.setdefault(dst, {})[dname] = n
        tree = {}
        seen = set()

        def walk(folder, prefix):
            for name, n in sorted(entries.get(folder, {}).items()):
                path = prefix + name
                node = self.nodes[n]
                if node.kind == "folder":
                    if n in seen:
                        continue
                    seen.add(n)
                    tree[path] = ("folder", node.mode)
                    walk(n, path + "/")
                elif node.kind == "link":
                    tree[path] = ("link", node.target)
                else:
                    data, mode = self.durable.get(n, (b"", node.mode))
                    if zeroed and data != node.data:
                        size = len(node.data)
                        kept = b"" if node.cut else data[:size]
                        data = kept + bytes(size - len(kept))
                    tree[path] = ("file", mode, data, n)
        walk(self.top, "")
        return tree

    def choices(self, exhaustive_up_to):
        """Which pending name changes a harsh power cut keeps: every subset
        when there are few, else none, all, each prefix, each one alone and
        all but each one."""
        pending = list(self.pending)
        if len(pending) <= exhaustive_up_to:
            for picks in itertools.product((False, True), repeat=len(pending)):
                yield tuple(i for i, pick in zip(pending, picks) if pick)
            return
        for k in range(len(pending) + 1):
            yield tuple(pending[:k])
        for i in pending:
            yield (i,)
            yield tuple(j for j in pending if j != i)


_digests = {}


def digest(data):
    key = id(data)
    hit = _digests.get(key)
    if hit is None or hit[0] is not data:
        hit = _digests[key] = (data, hashlib.sha256(data).hexdigest())
    return hit[1]


def state_key(tree, ignored):
    """What tells two trees apart: names, kinds, modes, bytes and which
    names share a file; paths in ignored don't count."""
    parts = []
    for path, entry in sorted(tree.items()):
        if path in ignored:
            continue
        if entry[0] == "file":
            parts.append((path, "file", entry[1], digest(entry[2]), entry[3]))
        else:
            parts.append((path,) + entry)
    return hashlib.sha256(repr(parts).encode()).hexdigest()


def materialize(tree, root):
    """Makes the tree at root, which must not exist."""
    os.makedirs(root)
    made = {}
    modes = []
    for path, entry in sorted(tree.items()):
        full = os.path.join(root, path)
        if entry[0] == "folder":
            os.mkdir(full)
            modes.append((full, entry[1]))
        elif entry[0] == "link":
            os.symlink(entry[1], full)
        elif entry[3] in made:
            os.link(made[entry[3]], full)
        else:
            with open(full, "wb") as f:
                f.write(entry[2])
            os.chmod(full, entry[1])
            made[entry[3]] = full
    for full, mode in reversed(modes):
        os.chmod(full, mode)


def read_tree(root):
    """The tree at root as crash_state gives it, files named by inode."""
    tree = {}
    for folder, names, files in os.walk(root):
        for name in sorted(names + files):
            full = os.path.join(folder, name)
            path = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISDIR(st.st_mode):
                tree[path] = ("folder", stat.S_IMODE(st.st_mode))
            elif stat.S_ISLNK(st.st_mode):
                tree[path] = ("link", os.readlink(full))
            else:
                with open(full, "rb") as f:
                    tree[path] = ("file", stat.S_IMODE(st.st_mode), f.read(), st.st_ino)
        names[:] = [n for n in names if not os.path.islink(os.path.join(folder, n))]
    return tree
