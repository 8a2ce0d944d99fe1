import { describe, expect, it } from 'vitest';
import { byteSize, errorMessage, rateText } from './format';

const MiB = 1024 * 1024;

describe('byte size text', () => {
  it.each<[unknown, string]>([
    [0, '0 B'],
    [1023.4, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [100 * 1024, '100 KB'],
    [5.1 * MiB, '5.1 MB'],
    [150 * MiB, '150 MB'],
    [1024 * MiB, '1.0 GB'],
    [3 * 1024 ** 4, '3.0 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
    [-1, '—'],
    [Number.NaN, '—'],
    ['12', '—'],
    [null, '—'],
  ])('of %j is %j', (value, expected) => {
    expect(byteSize(value)).toBe(expected);
  });

  it('writes a rate per second', () => {
    expect(rateText(8.2 * MiB)).toBe('8.2 MB/秒');
  });
});

describe('error message of a failed command', () => {
  it.each<[unknown, string]>([
    [new Error('Bootstrap is already running'), 'Bootstrap is already running'],
    ['creating C:\\zarn: permission denied', 'creating C:\\zarn: permission denied'],
    [{ message: 'as object' }, 'as object'],
    [42, '42'],
  ])('of %j is %j', (error, expected) => {
    expect(errorMessage(error)).toBe(expected);
  });
});
