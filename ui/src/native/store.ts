// JSON key-value store files in the application's data folder, by bare file name. Automatic saving is off:
// a change reaches the file only through `save`, which replaces the file whole (a crash mid-save leaves
// the old file).
import { invokeExtension } from './extension'

export class Store {
  private constructor(private readonly rid: number) {}

  static async load(path: string): Promise<Store> {
    const rid = await invokeExtension<number>('store', 'load', { path, options: { autoSave: false } })
    return new Store(rid)
  }

  // undefined when the key is absent.
  async get<T>(key: string): Promise<T | undefined> {
    const [value, exists] = await invokeExtension<[unknown, boolean]>('store', 'get', { rid: this.rid, key })
    return exists ? (value as T) : undefined
  }

  set(key: string, value: unknown): Promise<void> {
    return invokeExtension('store', 'set', { rid: this.rid, key, value })
  }

  // true when the key was there.
  delete(key: string): Promise<boolean> {
    return invokeExtension('store', 'delete', { rid: this.rid, key })
  }

  save(): Promise<void> {
    return invokeExtension('store', 'save', { rid: this.rid })
  }
}
