package tarnvale.jdbc2;

import java.io.InputStream;

/**
 * A long parameter value to be read from a stream: typeStream 1 characters
 * (or hexadecimal text of a binary value), 2 binary bytes, 3 two-byte
 * Unicode text; length is the number of bytes the stream must deliver.
 */
public class TNVStreamSaver {
    public int typeStream;
    public int length;
    public int fetchType;
    public InputStream stream;

    public TNVStreamSaver(int typeStream, int length, int fetchType, InputStream stream) {
        this.typeStream = typeStream;
        this.length = length;
        this.fetchType = fetchType;
        this.stream = stream;
    }
}
