"""Encoders for the archive member methods that no Debian tool writes: the
LHA methods (-lh0- to -lh7-, -lzs-, -lz5-, -lz4-) and zip imploding.  They
exist to make test fixtures; each is written from the format's published
description and checked against an independent decoder where one exists
(lhasa for LHA, unzip for imploded zip members)."""

import heapq
import struct
import zlib


# ---------------------------------------------------------------- bits

class MsbBits:
    """Bits packed most significant first (LHA)."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, nbits, value):
        for i in range(nbits - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc = 0
                self.n = 0

    def data(self):
        if self.n:
            return bytes(self.out) + bytes([(self.acc << (8 - self.n)) & 0xFF])
        return bytes(self.out)


class LsbBits:
    """Bits packed least significant first (zip imploding)."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, nbits, value):
        self.acc |= (value & ((1 << nbits) - 1)) << self.n
        self.n += nbits
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def put_code(self, length, code):
        """A prefix code whose first bit is its top bit."""
        for i in range(length - 1, -1, -1):
            self.put(1, (code >> i) & 1)

    def data(self):
        if self.n:
            return bytes(self.out) + bytes([self.acc & 0xFF])
        return bytes(self.out)


# ---------------------------------------------------------------- matching

def lz77(data, min_len, max_len, max_dist, chain=32):
    """Tokens: ints (literals) and (length, distance) pairs, distance >= 1."""
    tokens = []
    heads = {}
    prev = [0] * len(data)
    i = 0
    n = len(data)

    def insert(pos):
        if pos + 3 <= n:
            key = data[pos:pos + 3]
            prev[pos] = heads.get(key, -1)
            heads[key] = pos

    while i < n:
        best_len = 0
        best_dist = 0
        if i + 3 <= n:
            cand = heads.get(data[i:i + 3], -1)
            tries = 0
            while cand >= 0 and tries < chain and i - cand <= max_dist:
                length = 0
                limit = min(max_len, n - i)
                while length < limit and data[cand + length] == data[i + length]:
                    length += 1
                if length > best_len:
                    best_len = length
                    best_dist = i - cand
                cand = prev[cand]
                tries += 1
        if best_len >= max(min_len, 3):
            tokens.append((best_len, best_dist))
            for k in range(best_len):
                insert(i + k)
            i += best_len
        else:
            tokens.append(data[i])
            insert(i)
            i += 1
    return tokens


# ---------------------------------------------------------------- Huffman

def huffman_lengths(freqs, limit=16):
    """Code lengths for the symbols with non-zero counts (0 for the others),
    at most `limit` long; a single used symbol gets length 1."""
    used = [i for i, f in enumerate(freqs) if f > 0]
    lengths = [0] * len(freqs)
    if not used:
        return lengths
    if len(used) == 1:
        lengths[used[0]] = 1
        return lengths
    work = list(freqs)
    while True:
        heap = [(work[i], i, None) for i in used]
        heapq.heapify(heap)
        counter = len(freqs)
        parent = {}
        while len(heap) > 1:
            f1, a, _ = heapq.heappop(heap)
            f2, b, _ = heapq.heappop(heap)
            parent[a] = counter
            parent[b] = counter
            heapq.heappush(heap, (f1 + f2, counter, None))
            counter += 1
        for i in used:
            depth = 0
            node = i
            while node in parent:
                node = parent[node]
                depth += 1
            lengths[i] = depth
        if max(lengths) <= limit:
            return lengths
        work = [(f + 1) // 2 if f else 0 for f in work]


def canonical_codes(lengths):
    """Codes as LHA's tables assign them: shorter first, then by symbol."""
    codes = [0] * len(lengths)
    code = 0
    for length in range(1, 17):
        for sym, l in enumerate(lengths):
            if l == length:
                codes[sym] = code
                code += 1
        code <<= 1
    return codes


# ---------------------------------------------------------------- LHA

LHA_DICBIT = {'-lh0-': 0, '-lh1-': 12, '-lh2-': 13, '-lh3-': 13, '-lh4-': 12,
              '-lh5-': 13, '-lzs-': 11, '-lz5-': 12, '-lz4-': 0, '-lh6-': 15,
              '-lh7-': 16, '-lhd-': 0}


def crc16(data, crc=0):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


NC = 510
NT = 19


def _write_pt_len(bits, lengths, nbit, special):
    n = len(lengths)
    while n > 0 and lengths[n - 1] == 0:
        n -= 1
    bits.put(nbit, n)
    i = 0
    while i < n:
        k = lengths[i]
        i += 1
        if k <= 6:
            bits.put(3, k)
        else:
            bits.put(k - 3, (1 << (k - 3)) - 2)
        if i == special:
            while i < 6 and lengths[i] == 0:
                i += 1
            bits.put(2, i - 3)


def _c_len_symbols(c_len):
    """The code-length code symbols (with their extra bits) for c_len."""
    n = len(c_len)
    while n > 0 and c_len[n - 1] == 0:
        n -= 1
    out = []
    i = 0
    while i < n:
        k = c_len[i]
        i += 1
        if k == 0:
            count = 1
            while i < n and c_len[i] == 0:
                i += 1
                count += 1
            if count <= 2:
                out.extend([(0, None)] * count)
            elif count <= 18:
                out.append((1, (4, count - 3)))
            elif count == 19:
                out.append((0, None))
                out.append((1, (4, 15)))
            else:
                while count > 0:
                    run = min(count, 531)
                    if run >= 20:
                        out.append((2, (9, run - 20)))
                    elif run >= 3:
                        out.append((1, (4, run - 3)))
                    else:
                        out.extend([(0, None)] * run)
                    count -= run
        else:
            out.append((k + 2, None))
    return n, out


def encode_lh5(data, dicbit=13, block_codes=16384):
    """Static Huffman blocks: -lh4- (12), -lh5- (13), -lh6- (15), -lh7- (16).
    The position code has one symbol per bit length of a distance: 14 up
    to -lh5-, then dicbit + 1."""
    np_ = max(dicbit, 13) + 1
    pbit = 4 if np_ <= 14 else 5
    tokens = lz77(data, 3, 256, (1 << dicbit) - 1)
    bits = MsbBits()
    for start in range(0, len(tokens), block_codes):
        block = tokens[start:start + block_codes]
        c_freq = [0] * NC
        p_freq = [0] * np_
        for t in block:
            if isinstance(t, int):
                c_freq[t] += 1
            else:
                length, dist = t
                c_freq[256 + length - 3] += 1
                p = dist - 1
                p_freq[p.bit_length()] += 1
        bits.put(16, len(block))
        c_used = [i for i in range(NC) if c_freq[i]]
        if len(c_used) == 1:
            c_len = [0] * NC
            bits.put(5, 0)
            bits.put(5, 0)
            bits.put(9, 0)
            bits.put(9, c_used[0])
        else:
            c_len = huffman_lengths(c_freq)
            n, syms = _c_len_symbols(c_len)
            t_freq = [0] * NT
            for s, _ in syms:
                t_freq[s] += 1
            t_used = [i for i in range(NT) if t_freq[i]]
            if len(t_used) == 1:
                t_len = [0] * NT
                bits.put(5, 0)
                bits.put(5, t_used[0])
            else:
                t_len = huffman_lengths(t_freq)
                _write_pt_len(bits, t_len, 5, 3)
            t_code = canonical_codes(t_len)
            bits.put(9, n)
            for s, extra in syms:
                bits.put(t_len[s], t_code[s])
                if extra:
                    bits.put(*extra)
        c_code = canonical_codes(c_len)
        p_used = [i for i in range(np_) if p_freq[i]]
        if len(p_used) <= 1:
            p_len = [0] * np_
            bits.put(pbit, 0)
            bits.put(pbit, p_used[0] if p_used else 0)
        else:
            p_len = huffman_lengths(p_freq)
            _write_pt_len(bits, p_len, pbit, -1)
        p_code = canonical_codes(p_len)
        for t in block:
            if isinstance(t, int):
                bits.put(c_len[t], c_code[t])
            else:
                length, dist = t
                c = 256 + length - 3
                bits.put(c_len[c], c_code[c])
                p = dist - 1
                j = p.bit_length()
                bits.put(p_len[j], p_code[j])
                if j > 1:
                    bits.put(j - 1, p - (1 << (j - 1)))
    return bits.data()


def _fixed_position_lengths(which, count):
    table = [[3, 0x01, 0x04, 0x0C, 0x18, 0x30],
             [2, 0x01, 0x01, 0x03, 0x06, 0x0D, 0x1F, 0x4E]][which]
    j = table[0]
    rest = table[1:]
    lengths = []
    for i in range(count):
        while rest and rest[0] == i:
            j += 1
            rest = rest[1:]
        lengths.append(j)
    return lengths


def encode_lh3(data, block_codes=16384, fixed_positions=False):
    """-lh3-: static blocks of 286 codes (285 escapes to 8 more bits) and
    positions as 7 coded upper bits and 6 plain ones."""
    n1 = 286
    np_ = 128
    tokens = lz77(data, 3, 32 + 255, 8191)
    bits = MsbBits()
    for start in range(0, len(tokens), block_codes):
        block = tokens[start:start + block_codes]
        c_freq = [0] * n1
        p_freq = [0] * np_
        for t in block:
            if isinstance(t, int):
                c_freq[t] += 1
            else:
                length, dist = t
                c_freq[min(256 + length - 3, n1 - 1)] += 1
                p_freq[(dist - 1) >> 6] += 1
        bits.put(16, len(block))
        c_len = huffman_lengths(c_freq)
        if sum(1 for f in c_freq if f) < 2:
            c_len = [0] * n1
            bits.put(1, 1), bits.put(4, 0)
            bits.put(1, 1), bits.put(4, 0)
            bits.put(1, 1), bits.put(4, 0)
            bits.put(9, next(i for i in range(n1) if c_freq[i]))
        else:
            for length in c_len:
                if length:
                    bits.put(1, 1)
                    bits.put(4, length - 1)
                else:
                    bits.put(1, 0)
        if fixed_positions:
            bits.put(1, 0)
            p_len = _fixed_position_lengths(1, np_)
        else:
            bits.put(1, 1)
            p_len = huffman_lengths([f or 0 for f in p_freq], limit=15)
            if sum(1 for f in p_freq if f) < 2:
                p_len = [0] * np_
                for _ in range(3):
                    bits.put(4, 1)
                used = [i for i in range(np_) if p_freq[i]]
                bits.put(7, used[0] if used else 0)
            else:
                for length in p_len:
                    bits.put(4, length)
        c_code = canonical_codes(c_len)
        p_code = canonical_codes(p_len)
        for t in block:
            if isinstance(t, int):
                bits.put(c_len[t], c_code[t])
                continue
            length, dist = t
            c = 256 + length - 3
            if c >= n1 - 1:
                bits.put(c_len[n1 - 1], c_code[n1 - 1])
                bits.put(8, c - (n1 - 1))
            else:
                bits.put(c_len[c], c_code[c])
            p = dist - 1
            bits.put(p_len[p >> 6], p_code[p >> 6])
            bits.put(6, p & 63)
    return bits.data()


class _Lzhuf:
    """The adaptive Huffman coder of -lh1- as LHarc defined it (codes 0..313,
    the tree rebuilt when the root count reaches 0x8000)."""

    N_CHAR = 314
    T = N_CHAR * 2 - 1
    R = T - 1
    MAX_FREQ = 0x8000

    def __init__(self):
        T, N = self.T, self.N_CHAR
        self.freq = [0] * (T + 1)
        self.prnt = [0] * (T + N)
        self.son = [0] * T
        for i in range(N):
            self.freq[i] = 1
            self.son[i] = i + T
            self.prnt[i + T] = i
        i, j = 0, N
        while j <= self.R:
            self.freq[j] = self.freq[i] + self.freq[i + 1]
            self.son[j] = i
            self.prnt[i] = self.prnt[i + 1] = j
            i += 2
            j += 1
        self.freq[T] = 0xFFFF
        self.prnt[self.R] = 0

    def reconst(self):
        T, N = self.T, self.N_CHAR
        freq, son, prnt = self.freq, self.son, self.prnt
        j = 0
        for i in range(T):
            if son[i] >= T:
                freq[j] = (freq[i] + 1) // 2
                son[j] = son[i]
                j += 1
        i, j = 0, N
        while j < T:
            f = freq[i] + freq[i + 1]
            freq[j] = f
            k = j - 1
            while f < freq[k]:
                k -= 1
            k += 1
            freq[k + 1:j + 1] = freq[k:j]
            freq[k] = f
            son[k + 1:j + 1] = son[k:j]
            son[k] = i
            i += 2
            j += 1
        for i in range(T):
            k = son[i]
            if k >= T:
                prnt[k] = i
            else:
                prnt[k] = prnt[k + 1] = i

    def update(self, c):
        freq, son, prnt, T = self.freq, self.son, self.prnt, self.T
        if freq[self.R] == self.MAX_FREQ:
            self.reconst()
        c = prnt[c + T]
        while True:
            freq[c] += 1
            k = freq[c]
            l = c + 1
            if k > freq[l]:
                l += 1
                while k > freq[l]:
                    l += 1
                l -= 1
                freq[c] = freq[l]
                freq[l] = k
                i = son[c]
                prnt[i] = l
                if i < T:
                    prnt[i + 1] = l
                j = son[l]
                son[l] = i
                prnt[j] = c
                if j < T:
                    prnt[j + 1] = c
                son[c] = j
                c = l
            c = prnt[c]
            if c == 0:
                break

    def encode(self, bits, c):
        code = []
        k = self.prnt[c + self.T]
        while True:
            code.append(k & 1)
            k = self.prnt[k]
            if k == self.R:
                break
        for b in reversed(code):
            bits.put(1, b)
        self.update(c)


class _DynamicTrees:
    """The adaptive trees of -lh2- in LHA's own layout: nodes by falling
    count from the root at index 0, blocks of equal counts led by their
    lowest index, children of x at child[x] and child[x] - 1, leaves as the
    complement of their symbol; positions in a second tree that grows a
    leaf for every further 64 bytes of output."""

    N_CHAR = 314
    TREE_C = N_CHAR * 2
    SIZE = TREE_C + 256
    ROOT_C = 0
    ROOT_P = TREE_C

    def __init__(self, n_max, max_match, dicbit):
        size = self.SIZE + 1
        self.child = [0] * size
        self.parent = [0] * size
        self.block = [0] * size
        self.edge = [0] * size
        self.stock = list(range(size))
        self.s_node = [0] * (self.SIZE // 2 + 1)
        self.freq = [0] * size
        self.n_max = n_max
        self.n1 = 512 if n_max >= 256 + max_match - 3 + 1 else n_max - 1
        j = n_max * 2 - 2
        for i in range(n_max):
            self.freq[j] = 1
            self.child[j] = ~i
            self.s_node[i] = j
            self.block[j] = 1
            j -= 1
        self.avail = 2
        self.edge[1] = n_max - 1
        i = n_max * 2 - 2
        while j >= 0:
            f = self.freq[j] = self.freq[i] + self.freq[i - 1]
            self.child[j] = i
            self.parent[i] = self.parent[i - 1] = j
            if f == self.freq[j + 1]:
                self.block[j] = self.block[j + 1]
            else:
                self.block[j] = self._new_block()
            self.edge[self.block[j]] = j
            i -= 2
            j -= 1
        R = self.ROOT_P
        self.freq[R] = 1
        self.child[R] = ~self.N_CHAR
        self.s_node[self.N_CHAR] = R
        b = self._new_block()
        self.block[R] = b
        self.edge[b] = R
        self.most_p = R
        self.total_p = 0
        self.nn = 1 << dicbit
        self.next_count = 64

    def _new_block(self):
        b = self.stock[self.avail]
        self.avail += 1
        return b

    def _reconst(self, start, end):
        freq, child, block, edge = self.freq, self.child, self.block, self.edge
        j = start
        b = 0
        for i in range(start, end):
            k = child[i]
            if k < 0:
                freq[j] = (freq[i] + 1) // 2
                child[j] = k
                j += 1
            b = block[i]
            if edge[b] == i:
                self.avail -= 1
                self.stock[self.avail] = b
        j -= 1
        i = end - 1
        l = end - 2
        while i >= start:
            while i >= l:
                freq[i] = freq[j]
                child[i] = child[j]
                i -= 1
                j -= 1
            f = freq[l] + freq[l + 1]
            k = start
            while k <= end - 1 and f < freq[k]:
                k += 1
            while j >= k:
                freq[i] = freq[j]
                child[i] = child[j]
                i -= 1
                j -= 1
            freq[i] = f
            child[i] = l + 1
            i -= 1
            l -= 2
        f = 0
        for i in range(start, end):
            j = child[i]
            if j < 0:
                self.s_node[~j] = i
            else:
                self.parent[j] = self.parent[j - 1] = i
            g = freq[i]
            if g == f:
                block[i] = b
            else:
                b = self._new_block()
                block[i] = b
                edge[b] = i
                f = g

    def _swap_inc(self, p):
        freq, child, block, edge, parent = self.freq, self.child, self.block, self.edge, self.parent
        b = block[p]
        q = edge[b]
        adjust = False
        if q != p:
            r = child[p]
            s = child[q]
            child[p] = s
            child[q] = r
            if r >= 0:
                parent[r] = parent[r - 1] = q
            else:
                self.s_node[~r] = q
            if s >= 0:
                parent[s] = parent[s - 1] = p
            else:
                self.s_node[~s] = p
            p = q
            adjust = True
        elif b == block[p + 1]:
            adjust = True
        if adjust:
            edge[b] += 1
            freq[p] += 1
            if freq[p] == freq[p - 1]:
                block[p] = block[p - 1]
            else:
                nb = self._new_block()
                block[p] = nb
                edge[nb] = p
        else:
            freq[p] += 1
            if freq[p] == freq[p - 1]:
                self.avail -= 1
                self.stock[self.avail] = b
                block[p] = block[p - 1]
        return parent[p]

    def _update_c(self, c):
        if self.freq[self.ROOT_C] == 0x8000:
            self._reconst(0, self.n_max * 2 - 1)
        self.freq[self.ROOT_C] += 1
        q = self.s_node[c]
        while True:
            q = self._swap_inc(q)
            if q == self.ROOT_C:
                break

    def _update_p(self, p):
        if self.total_p == 0x8000:
            self._reconst(self.ROOT_P, self.most_p + 1)
            self.total_p = self.freq[self.ROOT_P]
            self.freq[self.ROOT_P] = 0xFFFF
        q = self.s_node[p + self.N_CHAR]
        while q != self.ROOT_P:
            q = self._swap_inc(q)
        self.total_p += 1

    def _make_new_node(self, p):
        r = self.most_p + 1
        q = r + 1
        self.child[r] = self.child[self.most_p]
        self.s_node[~self.child[r]] = r
        self.child[q] = ~(p + self.N_CHAR)
        self.child[self.most_p] = q
        self.freq[r] = self.freq[self.most_p]
        self.freq[q] = 0
        self.block[r] = self.block[self.most_p]
        if self.most_p == self.ROOT_P:
            self.freq[self.ROOT_P] = 0xFFFF
            self.edge[self.block[self.ROOT_P]] += 1
        self.parent[r] = self.parent[q] = self.most_p
        b = self._new_block()
        self.block[q] = b
        self.edge[b] = q
        self.s_node[p + self.N_CHAR] = q
        self.most_p = q
        self._update_p(p)

    def _path(self, node, root):
        bits = []
        while node != root:
            up = self.parent[node]
            bits.append(self.child[up] - node)
            node = up
        return reversed(bits)

    def encode_char(self, out, c):
        symbol = min(c, self.n1)
        for b in self._path(self.s_node[symbol], self.ROOT_C):
            out.put(1, b)
        self._update_c(symbol)
        if symbol == self.n1:
            out.put(8, c - self.n1)

    def encode_position(self, out, p, decoded):
        while decoded > self.next_count:
            self._make_new_node(self.next_count // 64)
            self.next_count += 64
            if self.next_count >= self.nn:
                self.next_count = 1 << 62
        code = p >> 6
        for b in self._path(self.s_node[code + self.N_CHAR], self.ROOT_P):
            out.put(1, b)
        self._update_p(code)
        out.put(6, p & 63)


def encode_lh2(data):
    tokens = lz77(data, 3, 256, 8191)
    bits = MsbBits()
    trees = _DynamicTrees(286, 256, 13)
    decoded = 0
    for t in tokens:
        if isinstance(t, int):
            trees.encode_char(bits, t)
            decoded += 1
        else:
            length, dist = t
            trees.encode_char(bits, 253 + length)
            trees.encode_position(bits, dist - 1, decoded)
            decoded += length
    return bits.data()


def encode_lh1(data):
    tokens = lz77(data, 3, 60, 4095)
    bits = MsbBits()
    huff = _Lzhuf()
    p_len = _fixed_position_lengths(0, 64)
    p_code = canonical_codes(p_len)
    for t in tokens:
        if isinstance(t, int):
            huff.encode(bits, t)
        else:
            length, dist = t
            huff.encode(bits, 253 + length)
            p = dist - 1
            bits.put(p_len[p >> 6], p_code[p >> 6])
            bits.put(6, p & 63)
    return bits.data()


def encode_lzs(data):
    """LArc -lzs-: flag 1 and a byte, or flag 0, an 11-bit address and a
    4-bit length - 2; the ring starts 17 bytes before its end."""
    tokens = lz77(data, 3, 17, 2047 - 17)
    bits = MsbBits()
    loc = 0
    for t in tokens:
        if isinstance(t, int):
            bits.put(1, 1)
            bits.put(8, t)
            loc += 1
        else:
            length, dist = t
            bits.put(1, 0)
            bits.put(11, (loc - dist - 17) & 0x7FF)
            bits.put(4, length - 2)
            loc += length
    return bits.data()


def encode_lz5(data, items=None):
    """LArc -lz5-: a flag byte for each eight items (bit set: a literal),
    matches as two bytes of address and length - 3.  `items` may give the
    tokens, as ints and (length, source address) pairs."""
    if items is None:
        items = []
        loc = 0
        for t in lz77(data, 3, 18, 4095 - 18):
            if isinstance(t, int):
                items.append(t)
                loc += 1
            else:
                length, dist = t
                items.append((length, (loc - dist - 18) & 0xFFF))
                loc += length
    out = bytearray()
    for start in range(0, len(items), 8):
        group = items[start:start + 8]
        flag = 0
        body = bytearray()
        for k, t in enumerate(group):
            if isinstance(t, int):
                flag |= 1 << k
                body.append(t)
            else:
                length, addr = t
                body.append(addr & 0xFF)
                body.append(((addr >> 4) & 0xF0) | (length - 3))
        out.append(flag)
        out += body
    return bytes(out)


def lha_compress(method, data):
    if method in ('-lh0-', '-lz4-', '-lhd-'):
        return data
    if method == '-lh1-':
        return encode_lh1(data)
    if method == '-lh2-':
        return encode_lh2(data)
    if method == '-lh3-':
        return encode_lh3(data)
    if method in ('-lh4-', '-lh5-', '-lh6-', '-lh7-'):
        return encode_lh5(data, LHA_DICBIT[method])
    if method == '-lzs-':
        return encode_lzs(data)
    if method == '-lz5-':
        return encode_lz5(data)
    raise ValueError(method)


def _ext_chain(exts, size_bytes=2):
    """Extended headers (type, data, next size), and the first one's size."""
    fmt = '<H' if size_bytes == 2 else '<I'
    sizes = [len(e) + size_bytes for e in exts]
    parts = b''
    for idx, e in enumerate(exts):
        parts += e + struct.pack(fmt, sizes[idx + 1] if idx + 1 < len(exts) else 0)
    return (sizes[0] if exts else 0), parts


def _name_exts(name):
    """A name as filename (0x01) and directory (0x02, 0xFF-separated) headers."""
    exts = []
    if b'/' in name:
        directory, base = name.rsplit(b'/', 1)
        exts.append(bytes([0x02]) + directory.replace(b'/', b'\xff') + b'\xff')
        name = base
    return [bytes([0x01]) + name] + exts


def size64_ext(packed, original):
    """The extended header of 64-bit sizes (0x42): compressed, then original."""
    return bytes([0x42]) + struct.pack('<QQ', packed, original)


def lha_header(method, name, packed, original, crc, level, os_id=b'U', exts=(),
               os9_short_length=False):
    """One member header; `name` as bytes ('/' between directories).  `exts`
    are more extended headers (type byte and data) for levels 1 to 3; sizes
    above 32 bits go in their low 32 bits, with size64_ext() among `exts`.
    `os9_short_length`: a level 2 header as LHA for OS-9/68k writes it, its
    length field two bytes short."""
    m = method.encode('ascii')
    dos_time = 0x5A210000
    low_packed, low_original = packed & 0xFFFFFFFF, original & 0xFFFFFFFF
    if level == 0:
        body = (m + struct.pack('<IIIBB', low_packed, low_original, dos_time, 0x20, 0) +
                bytes([len(name)]) + name.replace(b'/', b'\\') + struct.pack('<H', crc))
        return bytes([len(body), sum(body) & 0xFF]) + body
    if level == 1:
        first, chain = _ext_chain(_name_exts(name) + list(exts))
        body = (m + struct.pack('<IIIBB', low_packed + len(chain), low_original, dos_time, 0x20,
                                1) + bytes([0]) + struct.pack('<H', crc) + os_id +
                struct.pack('<H', first))
        return bytes([len(body), sum(body) & 0xFF]) + body + chain
    if level == 2:
        first, chain = _ext_chain(_name_exts(name) + list(exts))
        fixed = (m + struct.pack('<IIIBB', low_packed, low_original, 0x5F000000, 0x20, 2) +
                 struct.pack('<H', crc) + os_id + struct.pack('<H', first))
        total = 2 + len(fixed) + len(chain)
        return struct.pack('<H', total - 2 if os9_short_length else total) + fixed + chain
    if level == 3:
        first, chain = _ext_chain(_name_exts(name) + list(exts), 4)
        total = 32 + len(chain)
        fixed = (struct.pack('<H', 4) + m +
                 struct.pack('<IIIBB', low_packed, low_original, 0x5F000000, 0x20, 3) +
                 struct.pack('<H', crc) + os_id + struct.pack('<II', total, first))
        return fixed + chain
    raise ValueError(level)


def crc16_xmodem(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def macbinary_header(name, data_length, resource_length=0):
    """The 128-byte MacBinary II header that MacLHA stores in front of a file."""
    h = bytearray(128)
    h[1] = len(name)
    h[2:2 + len(name)] = name
    h[65:69] = b'Midi'
    h[69:73] = b'Sonv'
    struct.pack_into('>II', h, 83, data_length, resource_length)
    h[122] = h[123] = 129
    struct.pack_into('>H', h, 124, crc16_xmodem(h[:124]))
    return bytes(h)


def lha_archive(members, level=1, os_id=b'U', exts=(), os9_short_length=False):
    """members: (name, method, data) or (name, method, data, packed bytes)."""
    out = bytearray()
    for member in members:
        name, method, data = member[:3]
        packed = member[3] if len(member) > 3 else lha_compress(method, data)
        original = 0 if method == '-lhd-' else len(data)
        crc = 0 if method == '-lhd-' else crc16(data)
        raw_name = name.encode('latin-1') if isinstance(name, str) else name
        out += lha_header(method, raw_name, len(packed), original, crc, level, os_id, exts,
                          os9_short_length)
        out += packed
    out.append(0)
    return bytes(out)


# ---------------------------------------------------------------- implode

def _sf_lengths(freqs):
    """Shannon-Fano bit lengths for every symbol (each gets a code)."""
    return huffman_lengths([f + 1 for f in freqs], limit=16)


def _sf_codes(lengths):
    """Codes as the imploding method assigns them: lengths sorted ascending
    (stable), walked from the longest end with a 16-bit counter."""
    order = sorted(range(len(lengths)), key=lambda i: lengths[i])
    codes = [0] * len(lengths)
    code = 0
    increment = 0
    last = 0
    for idx in reversed(order):
        code += increment
        if lengths[idx] != last:
            last = lengths[idx]
            increment = 1 << (16 - last)
        codes[idx] = code >> (16 - lengths[idx])
    return codes


def _tree_bytes(lengths):
    runs = []
    i = 0
    while i < len(lengths):
        j = i
        while j < len(lengths) and lengths[j] == lengths[i] and j - i < 16:
            j += 1
        runs.append(((j - i - 1) << 4) | (lengths[i] - 1))
        i = j
    return bytes([len(runs) - 1]) + bytes(runs)


def encode_implode(data, large_dictionary=True, literal_tree=True, tokens=None):
    """Returns (compressed bytes, zip general-purpose flag bits)."""
    low_bits = 7 if large_dictionary else 6
    min_match = 3 if literal_tree else 2
    max_dist = 8192 if large_dictionary else 4096
    if tokens is None:
        tokens = lz77(data, min_match, min_match + 63 + 255, max_dist)
    lit_freq = [0] * 256
    len_freq = [0] * 64
    dist_freq = [0] * 64
    for t in tokens:
        if isinstance(t, int):
            lit_freq[t] += 1
        else:
            length, dist = t
            len_freq[min(length - min_match, 63)] += 1
            dist_freq[(dist - 1) >> low_bits] += 1
    lit_len = _sf_lengths(lit_freq)
    len_len = _sf_lengths(len_freq)
    dist_len = _sf_lengths(dist_freq)
    lit_code, len_code, dist_code = _sf_codes(lit_len), _sf_codes(len_len), _sf_codes(dist_len)
    head = b''
    if literal_tree:
        head += _tree_bytes(lit_len)
    head += _tree_bytes(len_len) + _tree_bytes(dist_len)
    bits = LsbBits()
    for t in tokens:
        if isinstance(t, int):
            bits.put(1, 1)
            if literal_tree:
                bits.put_code(lit_len[t], lit_code[t])
            else:
                bits.put(8, t)
        else:
            length, dist = t
            bits.put(1, 0)
            d = dist - 1
            bits.put(low_bits, d & ((1 << low_bits) - 1))
            hi = d >> low_bits
            bits.put_code(dist_len[hi], dist_code[hi])
            code = min(length - min_match, 63)
            bits.put_code(len_len[code], len_code[code])
            if code == 63:
                bits.put(8, length - min_match - 63)
    flags = (0x02 if large_dictionary else 0) | (0x04 if literal_tree else 0)
    return head + bits.data(), flags


def zip_archive(members):
    """members: (name, method, flags, data, packed).  Writes local headers,
    the central directory and its end record."""
    out = bytearray()
    central = bytearray()
    for name, method, flags, data, packed in members:
        raw = name.encode('utf-8')
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(out)
        out += struct.pack('<IHHHHHIIIHH', 0x04034B50, 20, flags, method, 0, 0x5A21, crc,
                           len(packed), len(data), len(raw), 0) + raw + packed
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 20, 20, flags, method, 0,
                               0x5A21, crc, len(packed), len(data), len(raw), 0, 0, 0, 0, 0,
                               offset) + raw
    end = struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, len(members), len(members), len(central),
                      len(out), 0)
    return bytes(out + central + end)
