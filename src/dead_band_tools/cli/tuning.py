"""The command's tuning: how far each thread reads or writes ahead, how many threads, how large a block.

Every figure the command's data path is tuned by lives here, with its
reason; the modules read them from here when they run, so that a test can
change one.  None of them changes what a run writes, only how fast and in
how much memory.  (The package's own batch sizes for frames in memory are
in `dead_band_tools._frames`; the native kernels' in `src/core/tuning.h`.)
"""

# -- reading a CSV (dead_band_tools.cli.csv_records, dead_band_tools.cli.inputs)

# Bytes read at a time: large enough that pyarrow's parser runs on all
# cores, small enough that memory stays a few blocks (at 10^7 rows, 8 MiB
# runs as fast as 16 MiB with a fifth less peak memory; 4 MiB is slower).
READ_SIZE = 8 * 1024 * 1024
# At most this many records in one block (their ends and field counts are
# int64 arrays of this length).
MAX_BLOCK_RECORDS = 1 << 20
# pyarrow parses a block of records in pieces of this size, one per thread:
# sixteen pieces a read keep a machine's cores busy with two blocks parsed
# at once.  A block that holds a longer record is parsed in pieces as long
# as that record (see csv_records.parse_block_size).
PARSE_BLOCK = 1 << 19
# Reads of a regular file under way at once, on as many threads: a read
# copies from the page cache, the reading thread's largest cost.
FILE_READS_AHEAD = 2
FILE_READERS = 2
# Bytes kept free before each read's buffer, for the unscanned rest of the
# block before it: the rest is copied there instead of the read moved.
READ_HEADROOM = 64 * 1024
# Bytes of a decompressing stream read at a time: pyarrow hands out nothing
# of a read that meets a fault, so a small piece loses little.
DECOMPRESSED_PIECE = 64 * 1024
# Bytes copied at a time when an input read once is spooled to a file.
COPY_BLOCK = 1 << 20

# -- read-ahead of a CSV's blocks (dead_band_tools.cli.ahead.ReadAhead)

# Blocks scanned and waiting; the reading thread holds one more until there
# is room, so that both parsers always have a block.
BLOCKS_AHEAD = 2
# Blocks typed by pyarrow at once.
BLOCK_PARSERS = 2

# -- read-ahead of a Parquet file's row groups (dead_band_tools.cli.sources)

# Row groups read at once, each on a thread with the file open on its own.
ROW_GROUP_READERS = 4
# A text tag column about doubles what a row group takes to read: with it,
# six readers keep pace with the walk (four are 10-15% slower by tag; more
# are no faster; without tags, six are no faster than four).
TAGGED_ROW_GROUP_READERS = 6
# Row groups are read ahead only when every one is at most this large,
# uncompressed: memory then follows the row groups' size, not the file's.
# Larger row groups are read batch by batch.
AHEAD_GROUP_BYTES = 64 * 1024 * 1024

# -- tag coding (dead_band_tools.cli.tag_coding)

# Chunks whose tags are coded while the caller works on the one before, and
# the threads that look up their known tags meanwhile: with tens of
# thousands of tags a look-up a row costs a chunk more than its walk, so
# one thread in chunk order would hold the run back.
CODED_AHEAD = 3
TAG_FINDERS = 3

# -- writing (dead_band_tools.cli.writing)

# Writes pending on the writing thread, so that one write that takes long
# does not stop the caller at once.
WRITES_PENDING = 2
# Parquet: threads that take the kept rows of a batch, and batches whose
# rows may be being taken at once (each is held until then).
TAKERS = 2
TAKES_AHEAD = 4
# Parquet: chunks' taken rows waiting for the writing thread, holding at
# most WRITE_GROUPS_AHEAD row groups' rows together (where most rows are
# kept, 16 chunks' rows would be memory to no purpose: the writing is then
# what every chunk waits for anyway).
WRITES_AHEAD = 16
WRITE_GROUPS_AHEAD = 2
