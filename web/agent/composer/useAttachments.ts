// The composer's attachment list: adding what fits (with the notice when not
// everything does), each file reduced, checked and read on its own.

import { useCallback, useRef, useState } from 'react';
import { admit, countedAttachments, isImageType, namedFiles, prepareAttachment, type ComposerAttachment, type ImageCodec } from './attachments';

let nextId = 0;
const newId = () => `att-${Date.now().toString(36)}-${(nextId++).toString(36)}`;

export function useAttachments(codec?: ImageCodec) {
  const [items, setItems] = useState<ComposerAttachment[]>([]);
  const [notice, setNotice] = useState<string | null>(null);
  const current = useRef<ComposerAttachment[]>([]);
  const update = useCallback((change: (list: ComposerAttachment[]) => ComposerAttachment[]) => {
    current.current = change(current.current);
    setItems(current.current);
  }, []);

  const add = useCallback(
    (files: readonly File[]) => {
      if (files.length === 0) return;
      const named = namedFiles(files);
      const { take, notice: text } = admit(countedAttachments(current.current), named.length);
      setNotice(text);
      const added = named.slice(0, take).map(
        (file): ComposerAttachment => ({ id: newId(), file, kind: isImageType(file.type) ? 'image' : 'file', status: 'reading', error: null, url: null }),
      );
      update((list) => [...list, ...added]);
      for (const attachment of added) {
        void prepareAttachment(attachment.id, attachment.file, codec).then((prepared) => {
          update((list) => list.map((a) => (a.id === attachment.id ? prepared : a)));
        });
      }
    },
    [codec, update],
  );

  const remove = useCallback(
    (id: string) => {
      update((list) => list.filter((a) => a.id !== id));
      setNotice(null);
    },
    [update],
  );

  const clear = useCallback(() => {
    update(() => []);
    setNotice(null);
  }, [update]);

  return { items, notice, add, remove, clear, reading: items.some((a) => a.status === 'reading') };
}
